// The sub-agent commands, as the sub-agents page calls them.
import { invoke } from '../../services/api';
import type { AgentDetail, AgentEntry, AgentFamily, AgentInput, AgentScope } from './model';

export const agentsApi = {
  list: (workspaceId: number | null, cli: AgentFamily) => invoke<AgentEntry[]>('list_agents', { workspaceId, cli }),
  read: (workspaceId: number | null, agentId: string, cli: AgentFamily) => invoke<AgentDetail>('read_agent', { workspaceId, agentId, cli }),
  create: (workspaceId: number | null, scope: AgentScope, input: AgentInput, cli: AgentFamily) =>
    invoke<string>('create_agent', { workspaceId, scope, input, cli }),
  update: (agentId: string, input: AgentInput, cli: AgentFamily) => invoke<null>('update_agent', { agentId, input, cli }),
  remove: (agentId: string, cli: AgentFamily) => invoke<null>('delete_agent', { agentId, cli }),
  setEnabled: (workspaceId: number | null, name: string, scope: AgentScope, plugin: string | null, enabled: boolean, cli: AgentFamily) =>
    invoke<null>('set_agent_enabled', { workspaceId, name, scope, plugin, enabled, cli }),
  openDir: (cli: AgentFamily) => invoke<null>('open_agents_dir', { cli }),
  reveal: (path: string) => invoke<null>('reveal_agent_file', { path }),
};
