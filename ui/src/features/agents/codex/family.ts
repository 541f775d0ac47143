// Codex's entry in the window's family registry.
import { registerFamily } from '../../../services/families';
import { codexConfigPages } from './configPages';
import { codexCard } from './board';
import { codexHooks } from './hooks';
import { codexMembers } from './members';
import { CODEX_NEEDS, CODEX_LOGIN, CODEX_BADGE } from './providers';
import { CodexCardPicker, CodexDraftSelectors, CodexTaskSelectors } from './ChatSelectors';
import { codexChat } from './chat';

registerFamily({
  id: 'codex',
  order: 1,
  configLabel: 'Codex CLI',
  importLabel: 'Codex',
  dependencyId: 'codex',
  usageLogin: { provider: 'codex-oauth', label: 'Codex' },
  updatable: false,
  sharedChoice: true,
  rewritesTurns: true,
  tui: false,
  tuiSession: (task) => !!task.codex_thread_id,
  configPages: ['mcp', 'memory', 'plugins', 'skills', 'subagents', 'hooks'],
  card: { Lead: CodexCardPicker },
  pages: codexConfigPages,
  cardAgent: codexCard,
  members: codexMembers,
  hooks: codexHooks,
  providerNeeds: CODEX_NEEDS,
  providerLogin: CODEX_LOGIN,
  providerBadge: CODEX_BADGE,
  chat: { Task: CodexTaskSelectors, Draft: CodexDraftSelectors },
  chatTask: codexChat,
  usage: { filterLabel: 'settings.usage.cliCodex' },
});
