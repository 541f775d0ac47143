// What OpenCode needs of a provider it runs with.
import type { ProviderBadge, ProviderNeeds } from '../../../services/families';

/** OpenCode runs with a provider through its Chat Completions address. */
export const OPENCODE_NEEDS: ProviderNeeds = { urls: ['openaiBaseUrl'] };

export const OPENCODE_BADGE: ProviderBadge = {
  label: 'settings.providers.opencodeCli',
  available: 'settings.providers.opencodeAvailable',
  unavailable: 'settings.providers.opencodeUnavailable',
};
