// DeepSeek Harness's entry in the window's family registry: shown while its beta switch is
// on, and on a configuration page only while its own feature check finds the page's feature.
// It is chosen per page, never kept as the pages' shared choice.
import { registerFamily } from '../../../services/families';
import { dshConfigPages, useDshPageGate } from './configPages';
import { dshCard } from './board';
import { dshMembers } from './members';
import { DSH_NEEDS } from './providers';
import { DshCardSelectors, DshDraftSelectors, DshTaskSelectors, dshChosen } from './ChatSelectors';
import { DshPage } from './DshPage';
import { dshChat } from './chat';

registerFamily({
  id: 'dsh',
  order: 7,
  configLabel: 'DeepSeek Harness',
  dependencyId: 'dsh',
  updatable: true,
  beta: 'dshBeta',
  featureGated: true,
  sharedChoice: false,
  rewritesTurns: true,
  tui: false,
  configPages: ['mcp', 'memory', 'skills'],
  card: { Trail: DshCardSelectors },
  pages: dshConfigPages,
  useFeatureGate: useDshPageGate,
  cardAgent: dshCard,
  members: dshMembers,
  providerNeeds: DSH_NEEDS,
  chat: { Task: DshTaskSelectors, Draft: DshDraftSelectors, chosen: dshChosen },
  settingsPages: [{ category: 'dependenciesDsh', shownBy: 'dshBeta', Page: DshPage }],
  chatTask: dshChat,
});
