// Claude Code's entry in the window's family registry.
import { registerFamily } from '../../../services/families';
import { claudeConfigPages } from './configPages';
import { claudeCard } from './board';
import { claudeHooks } from './hooks';
import { claudeMembers } from './members';
import { CLAUDE_NEEDS, CLAUDE_LOGIN, CLAUDE_BADGE } from './providers';
import { ClaudeDraftSelectors, ClaudeTaskSelectors } from './ChatSelectors';

registerFamily({
  id: 'claude',
  order: 0,
  configLabel: 'Claude CLI',
  importLabel: 'Claude Code',
  dependencyId: 'claude',
  usageLogin: { provider: 'claude-oauth', label: 'Claude' },
  updatable: false,
  sharedChoice: true,
  rewritesTurns: true,
  tui: true,
  tuiSession: () => true,
  configPages: ['mcp', 'memory', 'plugins', 'skills', 'subagents', 'hooks'],
  pages: claudeConfigPages,
  cardAgent: claudeCard,
  members: claudeMembers,
  hooks: claudeHooks,
  providerNeeds: CLAUDE_NEEDS,
  providerLogin: CLAUDE_LOGIN,
  providerBadge: CLAUDE_BADGE,
  chat: { Task: ClaudeTaskSelectors, Draft: ClaudeDraftSelectors },
  usage: { filterLabel: 'settings.usage.cliClaude' },
});
