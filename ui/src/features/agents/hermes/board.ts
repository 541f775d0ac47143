// Hermes's setter for a board card's task; its model has a picker of its own.
import type { CardAgent } from '../../../services/families';
import { text } from '../../board/agent';
import { chatApi } from '../../chat/api';

export const hermesCard: CardAgent = {
  fields: [],
  apply: async (taskId, cfg) => {
    await chatApi.setTaskHermesModel(taskId, text(cfg.hermes_model), text(cfg.hermes_provider_id), text(cfg.hermes_provider_model));
  },
};
