// The sub-agents page's records and rules: the families offered, which actions a row has,
// the search, the form's name rule, tool groups and colours.
import { chosenFamily, gateOpen, pageFamilies, type Betas } from '../../services/families';

/** A family id the registry holds. */
export type AgentFamily = string;
export type AgentScope = 'user' | 'project' | 'plugin';

export interface AgentEntry {
  id: string;
  name: string;
  description: string;
  scope: AgentScope;
  plugin: string | null;
  pluginScope: string | null;
  originPath: string;
  enabled: boolean;
}

export interface AgentDetail {
  name: string;
  description: string;
  systemPrompt: string;
  scope: AgentScope;
  plugin: string | null;
  pluginScope: string | null;
  enabled: boolean;
  model: string | null;
  tools: string[] | null;
  color: string | null;
  originPath: string;
}

export interface AgentInput {
  name: string;
  description: string;
  systemPrompt: string;
  tools: string[];
  model: string;
  color: string;
}

export function agentFamilies(betas: Betas): AgentFamily[] {
  return pageFamilies('subagents', (f) => gateOpen(f, betas));
}

export const chosenAgentFamily = (families: AgentFamily[], shared: string): AgentFamily => chosenFamily(families, shared);

export function canEdit(family: AgentFamily, e: AgentEntry): boolean {
  if (family === 'codex' || family === 'opencode') return false;
  if (family === 'kimi') return !e.id.startsWith('builtin|');
  return e.scope === 'user' || e.scope === 'project';
}

export function canToggle(family: AgentFamily, e: AgentEntry): boolean {
  if (family === 'codex') return false;
  if (family === 'kimi') return !e.id.startsWith('builtin|');
  return true;
}

/** New, open folder: not for the families whose agents are read-only or built in. */
export function canCreate(family: AgentFamily): boolean {
  return family !== 'codex' && family !== 'opencode' && family !== 'kimi';
}

export function filterAgents(list: AgentEntry[], query: string): AgentEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((e) => e.name.toLowerCase().includes(q) || e.description.toLowerCase().includes(q));
}

export const NAME_PATTERN = /^[A-Za-z0-9-]{3,50}$/;

export const COLORS = ['red', 'blue', 'green', 'yellow', 'purple', 'orange', 'pink', 'cyan'] as const;
// The theme's category colours, with a fallback where a theme defines none.
export const COLOR_VARS: Record<string, string> = {
  red: 'var(--color-cat-4, #e15759)',
  blue: 'var(--color-cat-1, #4e79a7)',
  green: 'var(--color-cat-2, #59a14f)',
  yellow: 'var(--color-cat-3, #edc948)',
  purple: 'var(--color-cat-5, #b07aa1)',
  cyan: 'var(--color-cat-6, #76b7b2)',
  pink: 'var(--color-cat-7, #ff9da7)',
  orange: 'var(--color-cat-8, #f28e2b)',
};
export function formColor(color: string | null | undefined): string {
  return color && (COLORS as readonly string[]).includes(color) ? color : 'blue';
}

export const CLAUDE_MODELS = ['inherit', 'opus', 'sonnet', 'haiku'];

export const CLAUDE_TOOL_GROUPS: [string, string[]][] = [
  ['file', ['Read', 'Write', 'Edit', 'NotebookEdit']],
  ['search', ['Glob', 'Grep', 'LSP']],
  ['exec', ['Bash', 'PowerShell', 'Monitor']],
  ['web', ['WebFetch', 'WebSearch']],
  ['agent', ['Workflow', 'SendMessage', 'TaskCreate', 'TaskGet', 'TaskList', 'TaskUpdate', 'TaskStop', 'TaskOutput', 'TodoWrite', 'TeamCreate', 'TeamDelete']],
  ['plan', ['EnterPlanMode', 'ExitPlanMode', 'EnterWorktree', 'ExitWorktree']],
  ['schedule', ['CronCreate', 'CronDelete', 'CronList', 'ScheduleWakeup', 'RemoteTrigger', 'PushNotification']],
  ['skill', ['Skill', 'ToolSearch', 'AskUserQuestion']],
  ['mcp', ['ListMcpResourcesTool', 'ReadMcpResourceTool', 'WaitForMcpServers']],
  ['other', ['ShareOnboardingGuide']],
];
export const PI_TOOL_GROUPS: [string, string[]][] = [
  ['file', ['read', 'write', 'edit']],
  ['search', ['grep', 'find', 'ls']],
  ['exec', ['bash']],
  ['agent', ['subagent']],
  ['mcp', ['mcp']],
];
export const KIMI_TOOLS = ['Read', 'Write', 'Edit', 'Bash', 'Glob', 'Grep', 'WebFetch', 'WebSearch', 'Task', 'TodoWrite', 'AskUserQuestion', 'Skill', 'SendMessage'];

export function knownTools(family: AgentFamily): string[] {
  if (family === 'kimi') return KIMI_TOOLS;
  return (family === 'pi' ? PI_TOOL_GROUPS : CLAUDE_TOOL_GROUPS).flatMap(([, tools]) => tools);
}

/** Select all / deselect all: tools no group knows stay selected either way. */
export function selectAllTools(family: AgentFamily, selected: string[], all: boolean): string[] {
  const known = knownTools(family);
  const unknown = selected.filter((t) => !known.includes(t));
  return all ? [...known, ...unknown] : unknown;
}

/** The scope a save sends: the record's when editing, the chosen one with a workspace, else user. */
export function scopeToSend(editing: AgentScope | null, chosen: AgentScope, workspaceId: number | null): AgentScope {
  if (editing) return editing;
  return workspaceId !== null ? chosen : 'user';
}

/** The detail dialog's tool chips: at most five, then how many more. */
export function toolChips(tools: string[] | null | undefined): { shown: string[]; more: number } {
  const all = tools ?? [];
  return { shown: all.slice(0, 5), more: Math.max(0, all.length - 5) };
}

/** A colour of the list in its theme colour; any other value as it stands. */
export function detailColor(color: string): string {
  return COLOR_VARS[color] ?? color;
}
