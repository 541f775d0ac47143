// OpenCode's plain selectors in a board card's agent settings, and its setters for the card's task.
import type { CardAgent } from '../../../services/families';
import { phrasedAs, text } from '../../board/agent';
import { opencodeApi } from './api';
import { OPENCODE_EFFORTS, OPENCODE_PERMISSIONS } from './ChatSelectors';

export const opencodeCard: CardAgent = {
  fields: [
    { key: 'opencode_effort', label: 'effort', options: OPENCODE_EFFORTS, unset: 'default', phrase: phrasedAs('effort') },
    { key: 'opencode_permission', label: 'permission', options: OPENCODE_PERMISSIONS, unset: 'auto', phrase: phrasedAs('opencodePermission') },
  ],
  apply: async (taskId, cfg) => {
    await opencodeApi.updateModel(taskId, text(cfg.opencode_model), text(cfg.opencode_provider_id), text(cfg.opencode_provider_model));
    const effort = text(cfg.opencode_effort);
    if (effort !== null && effort !== 'default') await opencodeApi.updateEffort(taskId, effort);
    const permission = text(cfg.opencode_permission);
    if (permission !== null) await opencodeApi.updatePermission(taskId, permission);
  },
};
