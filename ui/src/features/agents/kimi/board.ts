// Kimi Code's setters for a board card's task; its selectors are pickers of its own.
import type { CardAgent } from '../../../services/families';
import { text } from '../../board/agent';
import { kimiApi } from './api';

export const kimiCard: CardAgent = {
  fields: [],
  apply: async (taskId, cfg) => {
    await kimiApi.updateModel(taskId, text(cfg.kimi_model));
    await kimiApi.updateMode(taskId, text(cfg.kimi_mode));
    await kimiApi.updateThinking(taskId, text(cfg.kimi_thinking));
  },
};
