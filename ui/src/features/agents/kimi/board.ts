// Kimi Code's setters for a board card's task; its selectors are pickers of its own.
import type { CardAgent } from '../../../services/families';
import { text } from '../../board/agent';
import { chatApi } from '../../chat/api';

export const kimiCard: CardAgent = {
  fields: [],
  apply: async (taskId, cfg) => {
    await chatApi.updateKimiModel(taskId, text(cfg.kimi_model));
    await chatApi.updateKimiMode(taskId, text(cfg.kimi_mode));
    await chatApi.updateKimiThinking(taskId, text(cfg.kimi_thinking));
  },
};
