// OpenCode's entry in the window's family registry.
import { registerFamily } from '../../../services/families';
import { OpencodeDraftSelectors, OpencodeTaskSelectors } from './ChatSelectors';

registerFamily({
  id: 'opencode',
  order: 2,
  configLabel: 'OpenCode CLI',
  importLabel: 'OpenCode',
  dependencyId: 'opencode',
  updatable: false,
  sharedChoice: true,
  tui: false,
  tuiSession: (task) => !!task.opencode_session_id,
  configPages: ['mcp', 'memory', 'plugins', 'skills', 'subagents'],
  chat: { Task: OpencodeTaskSelectors, Draft: OpencodeDraftSelectors },
});
