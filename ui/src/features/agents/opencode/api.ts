// OpenCode's task setters, as its chat pickers, a draft's first settings and a board card call them.
import { invoke } from '../../../services/api';
import type { Task } from '../../../services/types';

export const opencodeApi = {
  updateModel: (taskId: number, model: string | null, providerId: string | null, providerModel: string | null) =>
    invoke<Task>('update_task_opencode_model', { taskId, model, providerId, providerModel }),
  updateEffort: (taskId: number, effort: string) => invoke<Task>('update_task_opencode_effort', { taskId, effort }),
  updatePermission: (taskId: number, permission: string | null) => invoke<Task>('update_task_opencode_permission', { taskId, permission }),
};
