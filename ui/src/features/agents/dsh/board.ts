// DeepSeek Harness's setter for a board card's task; its three selectors are its own.
import type { CardAgent } from '../../../services/families';
import { text } from '../../board/agent';
import { dshApi } from './api';

export const dshCard: CardAgent = {
  fields: [],
  apply: async (taskId, cfg) => {
    await dshApi.setTaskConfig(taskId, text(cfg.dsh_preset) ?? 'standard', text(cfg.dsh_model), text(cfg.dsh_permission) ?? 'danger-full-access');
  },
};
