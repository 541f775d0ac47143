// What Claude Code needs of a provider, its login row, and its badge on a provider's card.
import type { ProviderBadge, ProviderLogin, ProviderNeeds } from '../../../services/families';

/** Claude Code runs with a provider through its Anthropic address. */
export const CLAUDE_NEEDS: ProviderNeeds = { urls: ['anthropicBaseUrl'] };

export const CLAUDE_LOGIN: ProviderLogin = { id: 'claude-oauth' };

export const CLAUDE_BADGE: ProviderBadge = {
  label: 'settings.providers.claudeCli',
  available: 'settings.providers.claudeAvailable',
  unavailable: 'settings.providers.claudeUnavailable',
};
