// Pi's entry in the window's family registry: shown while its beta switch is on.
import { registerFamily } from '../../../services/families';
import { piConfigPages } from './configPages';
import { piCard } from './board';
import { piHooks } from './hooks';
import { piMembers } from './members';
import { PI_NEEDS } from './providers';
import { PiCardPicker, PiDraftSelectors, PiDraftThinking, PiTaskSelectors } from './ChatSelectors';
import { PiPage } from './PiPage';
import { piChat } from './chat';

registerFamily({
  id: 'pi',
  order: 6,
  configLabel: 'Pi',
  dependencyId: 'pi',
  updatable: true,
  beta: 'piBeta',
  sharedChoice: true,
  rewritesTurns: true,
  tui: false,
  configPages: ['mcp', 'memory', 'skills', 'subagents', 'hooks'],
  card: { Lead: PiCardPicker },
  pages: piConfigPages,
  cardAgent: piCard,
  members: piMembers,
  hooks: piHooks,
  providerNeeds: PI_NEEDS,
  chat: { Task: PiTaskSelectors, Draft: PiDraftSelectors, DraftLead: PiDraftThinking },
  settingsPages: [{ category: 'dependenciesPi', shownBy: 'piBeta', Page: PiPage }],
  chatTask: piChat,
  usage: { filterLabel: 'settings.usage.cliPi', requestFlag: 'includePi' },
});
