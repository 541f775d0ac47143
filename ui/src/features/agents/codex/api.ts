// Codex's task setters, as its chat pickers, a draft's first settings and a board card call them.
import { invoke } from '../../../services/api';
import type { Task } from '../../../services/types';

export const codexApi = {
  updateModel: (taskId: number, model: string | null, providerId: string | null, providerModel: string | null) =>
    invoke<Task>('update_task_codex_model', { taskId, model, providerId, providerModel }),
  updateConfig: (taskId: number, effort: string, approval: string) => invoke<Task>('update_task_codex_config', { taskId, effort, approval }),
};
