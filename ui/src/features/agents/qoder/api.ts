// Qoder's task setters, as its chat pickers, a draft's first settings and a board card call them.
import { invoke } from '../../../services/api';
import type { Task } from '../../../services/types';

export const qoderApi = {
  setModel: (taskId: number, model: string | null) => invoke<Task>('set_task_qoder_model', { taskId, model }),
  setEffort: (taskId: number, effort: string) => invoke<Task>('set_task_qoder_effort', { taskId, effort }),
  setPermission: (taskId: number, permission: string) => invoke<Task>('set_task_qoder_permission', { taskId, permission }),
  setContextWindow: (taskId: number, contextWindow: number | null) => invoke<Task>('set_task_qoder_context_window', { taskId, contextWindow }),
};
