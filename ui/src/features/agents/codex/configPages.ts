// Codex's parts of the configuration pages: a skill is created in its own dialog, its
// sub-agents are shown only, and a plugin installs for the user without a scope asked.
import type { ConfigPageParts } from '../../../services/families';
import { CodexSkillDialog } from './CodexSkillDialog';

export const codexConfigPages: ConfigPageParts = {
  skills: { descriptionKey: 'settings.skills.descriptionCodex', creates: true, CreateDialog: CodexSkillDialog },
  subagents: { descriptionKey: 'settings.subagents.descriptionCodex', canEdit: () => false, canToggle: () => false, creates: false },
  mcp: { descriptionKey: 'settings.mcp.descriptionCodex' },
  plugins: {
    textSuffix: 'Codex',
    scopedInstall: false,
    installErrorKey: 'settings.plugins.installErrorCodex',
    marketTextSuffix: 'Codex',
    upgradesMarketplaces: true,
  },
};
