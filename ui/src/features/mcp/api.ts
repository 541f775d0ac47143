// The MCP commands, as the MCP settings page calls them.
import { invoke } from '../../services/api';
import type { McpFamily, McpHealth, McpScope, McpServerEntry } from './model';

export const mcpApi = {
  list: (workspaceId: number | null, cli: McpFamily) => invoke<McpServerEntry[]>('list_mcp_servers', { workspaceId, cli }),
  setEnabled: (workspaceId: number | null, scope: McpScope, name: string, enabled: boolean, cli: McpFamily) =>
    invoke<null>('set_mcp_server_enabled', { workspaceId, scope, name, enabled, cli }),
  health: (workspaceId: number | null, cli: McpFamily, scope: McpScope, name: string) =>
    invoke<McpHealth>('mcp_health_check', { workspaceId, cli, scope, name }),
  remove: (workspaceId: number | null, scope: McpScope, name: string, cli: McpFamily) =>
    invoke<null>('delete_mcp_server', { workspaceId, scope, name, cli }),
  update: (workspaceId: number | null, scope: McpScope, name: string, config: Record<string, unknown>, cli: McpFamily) =>
    invoke<null>('update_mcp_server', { workspaceId, scope, name, config, cli }),
  create: (workspaceId: number | null, scope: McpScope, name: string, config: Record<string, unknown>, cli: McpFamily) =>
    invoke<null>('create_mcp_server', { workspaceId, scope, name, config, cli }),
};
