// What the chat view asks of OpenCode: the draft settings every new task takes (a draft keeps
// them from an earlier choice of OpenCode), the setter of its model picker, and the phrases of
// its permission choices.
import type { FamilyChat } from '../../../services/families';
import { opencodeApi } from './api';
import { optText, setText } from '../../chat/settingsHelpers';

declare module '../../../services/families' {
  interface FamilyChoiceGroups {
    opencodePermission: true;
  }
}

export const opencodeChat: FamilyChat = {
  inheritsAnyFamily: true,
  inheritDraft: async (id, cfg, step) => {
    const model = [setText(cfg.opencode_model), setText(cfg.opencode_provider_id), setText(cfg.opencode_provider_model)] as const;
    if (model.some((v) => v !== null)) await step('opencode model', () => opencodeApi.updateModel(id, ...model));
    const effort = setText(cfg.opencode_effort);
    if (effort !== null && effort !== 'default') await step('opencode', () => opencodeApi.updateEffort(id, effort));
  },
  saveTask: (id, cfg, patch) =>
    'opencode_model' in patch
      ? { label: 'update_task_opencode_model', call: () => opencodeApi.updateModel(id, optText(cfg.opencode_model), optText(cfg.opencode_provider_id), optText(cfg.opencode_provider_model)) }
      : undefined,
};
