// What the chat view asks of Qoder: the draft settings its new task takes (model, effort,
// permission and context window, in that order; the first failure skips the rest).
import type { FamilyChat } from '../../../services/families';
import type { Task } from '../../../services/types';
import { qoderApi } from './api';
import { setText } from '../../chat/settingsHelpers';

export const qoderChat: FamilyChat = {
  inheritDraft: async (id, cfg, step) => {
    const model = setText(cfg.qoder_model);
    const effort = setText(cfg.qoder_effort);
    const permission = setText(cfg.qoder_permission);
    const window = typeof cfg.qoder_context_window === 'number' ? cfg.qoder_context_window : null;
    const calls: Array<() => Promise<Task>> = [];
    if (model !== null) calls.push(() => qoderApi.setModel(id, model));
    if (effort !== null && effort !== 'default') calls.push(() => qoderApi.setEffort(id, effort));
    if (permission !== null && permission !== 'default') calls.push(() => qoderApi.setPermission(id, permission));
    if (window !== null) calls.push(() => qoderApi.setContextWindow(id, window));
    for (const call of calls) if (!(await step('qoder', call))) break;
  },
};
