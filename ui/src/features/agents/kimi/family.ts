// Kimi Code's entry in the window's family registry.
import { registerFamily } from '../../../services/families';
import { kimiConfigPages } from './configPages';
import { kimiCard } from './board';
import { kimiHooks } from './hooks';
import { kimiMembers } from './members';
import { KIMI_NEEDS, KIMI_LOGIN } from './providers';
import { KimiCardSelectors, KimiDraftSelectors, KimiTaskSelectors } from './ChatSelectors';
import { kimiChat } from './chat';

registerFamily({
  id: 'kimi',
  order: 3,
  configLabel: 'Kimi Code',
  importLabel: 'Kimi Code',
  dependencyId: 'kimi',
  usageLogin: { provider: 'kimi-oauth', label: 'Kimi' },
  updatable: false,
  sharedChoice: true,
  rewritesTurns: false,
  tui: false,
  tuiSession: (task) => !!task.kimi_session_id,
  configPages: ['mcp', 'memory', 'plugins', 'skills', 'subagents', 'hooks'],
  card: { Lead: KimiCardSelectors },
  pages: kimiConfigPages,
  cardAgent: kimiCard,
  members: kimiMembers,
  hooks: kimiHooks,
  providerNeeds: KIMI_NEEDS,
  providerLogin: KIMI_LOGIN,
  chat: { Task: KimiTaskSelectors, Draft: KimiDraftSelectors },
  chatTask: kimiChat,
  usage: { filterLabel: 'settings.usage.cliKimi' },
});
