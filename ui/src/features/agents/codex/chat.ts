// What the chat view asks of Codex: the draft settings every new task takes (a draft keeps them
// from an earlier choice of Codex), and the setter of its model picker.
import type { FamilyChat } from '../../../services/families';
import { codexApi } from './api';
import { optText, setText } from '../../chat/settingsHelpers';

export const codexChat: FamilyChat = {
  inheritsAnyFamily: true,
  inheritDraft: async (id, cfg, step) => {
    const effort = setText(cfg.codex_effort) ?? 'medium';
    const approval = setText(cfg.codex_approval) ?? 'auto';
    if (effort !== 'medium' || approval !== 'auto') await step('codex', () => codexApi.updateConfig(id, effort, approval));
    const model = [setText(cfg.codex_model), setText(cfg.codex_provider_id), setText(cfg.codex_provider_model)] as const;
    if (model.some((v) => v !== null)) await step('codex model', () => codexApi.updateModel(id, ...model));
  },
  saveTask: (id, cfg, patch) =>
    'codex_model' in patch
      ? { label: 'update_task_codex_model', call: () => codexApi.updateModel(id, optText(cfg.codex_model), optText(cfg.codex_provider_id), optText(cfg.codex_provider_model)) }
      : undefined,
};
