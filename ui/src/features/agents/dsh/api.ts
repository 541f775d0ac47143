// The dsh driver's commands, as the settings page and the task selectors call them.
import { invoke } from '../../../services/api';
import type { Task } from '../../../services/types';
import type { DshFeature, DshPlugin, DshPreset, DshStatus } from './model';

export const dshApi = {
  pageStatus: () => invoke<DshStatus>('dsh_page_status'),
  presetsList: () => invoke<DshPreset[]>('dsh_presets_list'),
  pluginsList: () => invoke<DshPlugin[]>('dsh_plugins_list'),
  pluginInstall: (pkg: string) => invoke<null>('dsh_plugin_install', { package: pkg }),
  pluginRemove: (pkg: string) => invoke<null>('dsh_plugin_remove', { package: pkg }),
  features: () => invoke<DshFeature[]>('dsh_features'),
  setTaskConfig: (taskId: number, preset: string | null, model: string | null, permission: string | null) =>
    invoke<Task>('set_task_dsh_config', { taskId, preset, model, permission }),
};
