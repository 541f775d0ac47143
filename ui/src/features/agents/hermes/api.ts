// Hermes' task setter, as its task picker and a board card call it.
import { invoke } from '../../../services/api';
import type { Task } from '../../../services/types';

export const hermesApi = {
  setTaskModel: (taskId: number, model: string | null, providerId: string | null, providerModel: string | null) =>
    invoke<Task>('set_task_hermes_model', { taskId, model, providerId, providerModel }),
};
