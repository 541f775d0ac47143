// Hermes's parts of the configuration pages: its MCP servers are the user's, and its plugins
// install from git with no marketplaces.
import type { ConfigPageParts } from '../../../services/families';

export const hermesConfigPages: ConfigPageParts = {
  mcp: { userLevel: true },
  plugins: { tabs: ['installed', 'custom'], textSuffix: 'Hermes', customPlaceholderKey: 'settings.plugins.hermes.customPlaceholder' },
};
