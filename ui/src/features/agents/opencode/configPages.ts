// OpenCode's parts of the configuration pages: its sub-agents are read-only here, and it runs
// Claude Code's plugins, so its plugin texts are Claude Code's.
import type { ConfigPageParts } from '../../../services/families';

export const opencodeConfigPages: ConfigPageParts = {
  skills: { descriptionKey: 'settings.skills.descriptionOpencode', toggles: true },
  subagents: { descriptionKey: 'settings.subagents.descriptionOpencode', canEdit: () => false, creates: false },
  mcp: { descriptionKey: 'settings.mcp.descriptionOpencode' },
  plugins: { textSuffix: 'Claude' },
};
