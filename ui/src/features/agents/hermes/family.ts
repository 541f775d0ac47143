// Hermes's entry in the window's family registry: shown while its beta switch is on.
import { registerFamily } from '../../../services/families';
import { hermesConfigPages } from './configPages';
import { hermesCard } from './board';
import { hermesHooks } from './hooks';
import { hermesMembers } from './members';
import { HERMES_NEEDS } from './providers';
import { HermesCardPicker, HermesDraftSelectors, HermesTaskSelectors } from './ChatSelectors';
import { HermesPage } from './HermesPage';
import { hermesChat } from './chat';

registerFamily({
  id: 'hermes',
  order: 5,
  configLabel: 'Hermes',
  dependencyId: 'hermes',
  updatable: true,
  beta: 'hermesBeta',
  sharedChoice: true,
  rewritesTurns: false,
  tui: false,
  configPages: ['mcp', 'memory', 'plugins', 'skills', 'hooks'],
  card: { Lead: HermesCardPicker },
  pages: hermesConfigPages,
  cardAgent: hermesCard,
  members: hermesMembers,
  hooks: hermesHooks,
  providerNeeds: HERMES_NEEDS,
  chat: { Task: HermesTaskSelectors, Draft: HermesDraftSelectors },
  settingsPages: [{ category: 'dependenciesHermes', shownBy: 'hermesBeta', Page: HermesPage }],
  chatTask: hermesChat,
});
