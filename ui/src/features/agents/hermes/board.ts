// Hermes's setter for a board card's task; its model has a picker of its own.
import type { CardAgent } from '../../../services/families';
import { text } from '../../board/agent';
import { hermesApi } from './api';

export const hermesCard: CardAgent = {
  fields: [],
  apply: async (taskId, cfg) => {
    await hermesApi.setTaskModel(taskId, text(cfg.hermes_model), text(cfg.hermes_provider_id), text(cfg.hermes_provider_model));
  },
};
