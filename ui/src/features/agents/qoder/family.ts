// Qoder's entry in the window's family registry.
import { registerFamily } from '../../../services/families';
import { qoderConfigPages } from './configPages';
import { qoderCard } from './board';
import { qoderHooks } from './hooks';
import { qoderMembers } from './members';
import { QODER_LOGIN } from './providers';
import { QoderDraftSelectors, QoderTaskSelectors } from './ChatSelectors';
import { qoderChat } from './chat';

registerFamily({
  id: 'qoder',
  order: 4,
  configLabel: 'Qoder CLI',
  importLabel: 'Qoder',
  command: 'qodercli',
  dependencyId: 'qoder',
  installedHint: 'deps.qoderLogin',
  updatable: true,
  sharedChoice: true,
  rewritesTurns: true,
  tui: true,
  tuiSession: () => true,
  configPages: ['mcp', 'memory', 'plugins', 'skills', 'subagents', 'hooks'],
  contextWindow: (task) => (typeof task.qoder_context_window === 'number' ? task.qoder_context_window : undefined),
  pages: qoderConfigPages,
  cardAgent: qoderCard,
  members: qoderMembers,
  hooks: qoderHooks,
  providerLogin: QODER_LOGIN,
  chat: { Task: QoderTaskSelectors, Draft: QoderDraftSelectors },
  chatTask: qoderChat,
});
