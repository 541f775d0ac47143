// The Pi commands: the settings page's, and a task's setter and thinking levels, as its chat
// pickers, a draft's first settings and a board card call them.
import { invoke } from '../../../services/api';
import type { Task } from '../../../services/types';
import type { HookGroup, HookGroupInput, PiHookScope } from './hooksModel';
import type { PiFeatureStatus, PiFilters, PiMemoryConfig, PiPackage, PiPageStatus, PiScope, PiUpdateInfo } from './model';

export const piApi = {
  pageStatus: () => invoke<PiPageStatus>('pi_page_status'),
  supportedFeatures: (workspaceId: number | null) => invoke<PiFeatureStatus[]>('pi_supported_features', { workspaceId }),
  packagesList: (workspaceId: number | null) => invoke<PiPackage[]>('pi_packages_list', { workspaceId }),
  checkUpdates: () => invoke<PiUpdateInfo[]>('pi_package_check_updates'),
  setFilters: (source: string, scope: PiScope, filters: PiFilters, workspaceId: number | null) =>
    invoke<null>('pi_package_filters_set', { source, scope, filters, workspaceId }),
  install: (source: string, scope: PiScope, workspaceId: number | null) => invoke<null>('pi_package_install', { source, scope, workspaceId }),
  update: (source: string | null, scope: PiScope, workspaceId: number | null) => invoke<null>('pi_package_update', { source, scope, workspaceId }),
  remove: (source: string, scope: PiScope, workspaceId: number | null) => invoke<null>('pi_package_remove', { source, scope, workspaceId }),
  memoryConfigGet: () => invoke<PiMemoryConfig>('pi_memory_config_get'),
  memoryConfigSet: (config: PiMemoryConfig) => invoke<null>('pi_memory_config_set', { config }),
  hookGroups: (workspaceId: number | null) => invoke<HookGroup[]>('list_hook_groups', { workspaceId, cli: 'pi' }),
  createHookGroup: (workspaceId: number | null, scope: PiHookScope, group: HookGroupInput) =>
    invoke<HookGroup>('create_hook_group', { workspaceId, cli: 'pi', scope, group }),
  updateHookGroup: (workspaceId: number | null, scope: PiHookScope, id: string, group: HookGroupInput) =>
    invoke<HookGroup>('update_hook_group', { workspaceId, cli: 'pi', scope, id, group }),
  deleteHookGroup: (workspaceId: number | null, scope: PiHookScope, id: string) => invoke<null>('delete_hook_group', { workspaceId, cli: 'pi', scope, id }),
  setTaskConfig: (taskId: number, provider: string | null, model: string | null, thinking: string | null) =>
    invoke<Task>('set_task_pi_config', { taskId, provider, model, thinking }),
  thinkingLevels: (taskId: number | null) => invoke<string[]>('pi_thinking_levels', { taskId }),
};
