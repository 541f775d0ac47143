// OpenCode's entry in the window's family registry.
import { api } from '../../../services/api';
import { registerFamily } from '../../../services/families';
import { opencodeConfigPages } from './configPages';
import { opencodeCard } from './board';
import { opencodeMembers } from './members';
import { OPENCODE_NEEDS, OPENCODE_BADGE } from './providers';
import { OpencodeCardPicker, OpencodeDraftSelectors, OpencodeTaskSelectors } from './ChatSelectors';
import { opencodeChat } from './chat';

registerFamily({
  id: 'opencode',
  order: 2,
  configLabel: 'OpenCode CLI',
  importLabel: 'OpenCode',
  dependencyId: 'opencode',
  updatable: false,
  sharedChoice: true,
  rewritesTurns: true,
  tui: false,
  tuiSession: (task) => !!task.opencode_session_id,
  configPages: ['mcp', 'memory', 'plugins', 'skills', 'subagents'],
  moveSession: (taskId, newDir) => api.migrateOpencodeSession(taskId, newDir),
  card: { Lead: OpencodeCardPicker },
  pages: opencodeConfigPages,
  cardAgent: opencodeCard,
  members: opencodeMembers,
  providerNeeds: OPENCODE_NEEDS,
  providerBadge: OPENCODE_BADGE,
  chat: { Task: OpencodeTaskSelectors, Draft: OpencodeDraftSelectors },
  chatTask: opencodeChat,
});
