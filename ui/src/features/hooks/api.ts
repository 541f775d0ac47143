// The hook commands, as the hooks settings page calls them.
import { invoke } from '../../services/api';
import type { HookFamily, HookGroup, HookGroupBody, HookGroupInput, HookScope } from './model';

export const hooksApi = {
  list: (workspaceId: number | null, cli: HookFamily) => invoke<HookGroup[]>('list_hook_groups', { workspaceId, cli }),
  managedDisableAll: () => invoke<boolean>('get_managed_disable_all_hooks'),
  create: (workspaceId: number | null, scope: HookScope, cli: HookFamily, group: HookGroupInput) =>
    invoke<HookGroup>('create_hook_group', { workspaceId, scope, cli, group }),
  update: (workspaceId: number | null, scope: HookScope, cli: HookFamily, id: string, group: HookGroupInput) =>
    invoke<HookGroup>('update_hook_group', { workspaceId, scope, cli, id, group }),
  remove: (workspaceId: number | null, scope: HookScope, cli: HookFamily, id: string) =>
    invoke<null>('delete_hook_group', { workspaceId, scope, cli, id }),
  toRaw: (cli: HookFamily, body: HookGroupBody) => invoke<string>('hook_group_body_to_raw_text', { cli, body }),
  fromRaw: (cli: HookFamily, text: string) => invoke<HookGroupBody>('hook_group_body_from_raw_text', { cli, text }),
};
