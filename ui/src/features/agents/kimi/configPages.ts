// Kimi Code's parts of the configuration pages: its sub-agents are the user's, with built-in
// ones shown apart and fixed, and its plugins have a panel of their own.
import type { ConfigPageParts, ConfigRow } from '../../../services/families';
import { KimiPluginsPanel } from './KimiPluginsPanel';

const BUILT_IN = 'builtin|';
export const KIMI_TOOLS = ['Read', 'Write', 'Edit', 'Bash', 'Glob', 'Grep', 'WebFetch', 'WebSearch', 'Task', 'TodoWrite', 'AskUserQuestion', 'Skill', 'SendMessage'];
const ownAgent = (row: ConfigRow) => !row.id.startsWith(BUILT_IN);

export const kimiConfigPages: ConfigPageParts = {
  skills: { descriptionKey: 'settings.skills.descriptionKimi', creates: true },
  subagents: {
    descriptionKey: 'settings.subagents.descriptionKimi',
    canEdit: ownAgent,
    canToggle: ownAgent,
    creates: false,
    userLevel: true,
    colours: false,
    builtInPrefix: BUILT_IN,
    toolGroups: [['other', KIMI_TOOLS]],
    groupLabels: false,
  },
  memory: { descriptionKey: 'settings.memory.description.kimi' },
  mcp: { descriptionKey: 'settings.mcp.descriptionKimi', workspaceScopes: ['workspace'] },
  plugins: { tabs: ['installed', 'discover', 'custom'], Instead: KimiPluginsPanel },
};
