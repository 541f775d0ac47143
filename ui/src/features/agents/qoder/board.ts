// Qoder's plain selectors in a board card's agent settings, and its setters for the card's task.
import type { CardAgent } from '../../../services/families';
import { phrasedAs, text } from '../../board/agent';
import { qoderApi } from './api';
import { QODER_EFFORTS, QODER_MODELS, QODER_PERMISSIONS } from './ChatSelectors';

export const qoderCard: CardAgent = {
  fields: [
    { key: 'qoder_model', label: 'model', options: QODER_MODELS, unset: 'auto' },
    { key: 'qoder_effort', label: 'effort', options: QODER_EFFORTS, unset: 'default', phrase: phrasedAs('effort') },
    { key: 'qoder_permission', label: 'permission', options: QODER_PERMISSIONS, unset: 'default', phrase: phrasedAs('permission') },
  ],
  apply: async (taskId, cfg) => {
    await qoderApi.setModel(taskId, text(cfg.qoder_model));
    const effort = text(cfg.qoder_effort);
    if (effort !== null && effort !== 'default') await qoderApi.setEffort(taskId, effort);
    const permission = text(cfg.qoder_permission);
    if (permission !== null && permission !== 'default') await qoderApi.setPermission(taskId, permission);
    if (typeof cfg.qoder_context_window === 'number') await qoderApi.setContextWindow(taskId, cfg.qoder_context_window);
  },
};
