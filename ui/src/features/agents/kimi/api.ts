// Kimi Code's task setters, as a draft's first settings, its task pickers and a board card call them.
import { invoke } from '../../../services/api';
import type { Task } from '../../../services/types';

export const kimiApi = {
  updateModel: (taskId: number, model: string | null) => invoke<Task>('update_task_kimi_model', { taskId, model }),
  updateMode: (taskId: number, mode: string | null) => invoke<Task>('update_task_kimi_mode', { taskId, mode }),
  updateThinking: (taskId: number, thinking: string | null) => invoke<Task>('update_task_kimi_thinking', { taskId, thinking }),
};
