// Claude Code's parts of the configuration pages.
import type { ConfigPageParts } from '../../../services/families';

/** The models its sub-agents' form offers; "inherit" keeps the task's model. */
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

export const claudeConfigPages: ConfigPageParts = {
  skills: { toggles: true, creates: true },
  subagents: { toolGroups: CLAUDE_TOOL_GROUPS, models: CLAUDE_MODELS },
  memory: { topics: true },
  // Its switches live per project.
  mcp: { toggleNeedsWorkspace: true, workspaceScopes: ['workspace'] },
  plugins: { textSuffix: 'Claude' },
};
