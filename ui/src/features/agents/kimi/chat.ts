// What the chat view asks of Kimi Code: the draft settings its new task takes (model, mode and
// thinking, in that order; the first failure skips the rest), the setters of its pickers, and
// the phrases of its mode choices.
import type { FamilyChat } from '../../../services/families';
import type { Task } from '../../../services/types';
import { kimiApi } from './api';
import { optText, setText } from '../../chat/settingsHelpers';

declare module '../../../services/families' {
  interface FamilyChoiceGroups {
    kimiMode: true;
  }
}

export const kimiChat: FamilyChat = {
  inheritDraft: async (id, cfg, step) => {
    const calls: Array<() => Promise<Task>> = [];
    const model = setText(cfg.kimi_model);
    const mode = setText(cfg.kimi_mode);
    const thinking = setText(cfg.kimi_thinking);
    if (model !== null) calls.push(() => kimiApi.updateModel(id, model));
    if (mode !== null) calls.push(() => kimiApi.updateMode(id, mode));
    if (thinking !== null) calls.push(() => kimiApi.updateThinking(id, thinking));
    for (const call of calls) if (!(await step('kimi', call))) break;
  },
  saveTask: (id, cfg, patch) => {
    if ('kimi_model' in patch) return { label: 'update_task_kimi_model', call: () => kimiApi.updateModel(id, optText(cfg.kimi_model)) };
    if ('kimi_mode' in patch) return { label: 'update_task_kimi_mode', call: () => kimiApi.updateMode(id, optText(cfg.kimi_mode)) };
    if ('kimi_thinking' in patch) return { label: 'update_task_kimi_thinking', call: () => kimiApi.updateThinking(id, optText(cfg.kimi_thinking)) };
    return undefined;
  },
};
