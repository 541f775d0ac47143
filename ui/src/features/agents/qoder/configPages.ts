// Qoder's parts of the configuration pages. Its sub-agents are written as Claude Code's are,
// with the same tools and models.
import type { ConfigPageParts } from '../../../services/families';
import { CLAUDE_MODELS, CLAUDE_TOOL_GROUPS } from '../claude/configPages';

export const qoderConfigPages: ConfigPageParts = {
  skills: { toggles: true, creates: true },
  subagents: { toolGroups: CLAUDE_TOOL_GROUPS, models: CLAUDE_MODELS },
  memory: { topics: true, descriptionKey: 'settings.memory.description.qoder' },
  mcp: { descriptionKey: 'settings.mcp.descriptionQoder', workspaceScopes: ['workspace', 'local'] },
  plugins: { textSuffix: 'Qoder' },
};
