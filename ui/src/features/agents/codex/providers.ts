// What Codex needs of a provider it runs with.
import type { ProviderBadge, ProviderLogin, ProviderNeeds } from '../../../services/families';

/** Codex runs with a provider through the Responses or the Chat Completions address. */
export const CODEX_NEEDS: ProviderNeeds = { urls: ['responsesBaseUrl', 'openaiBaseUrl'] };

/** Its login's usage command is its own, not edited on the page. */
export const CODEX_LOGIN: ProviderLogin = { id: 'codex-oauth', usageCommand: false };

export const CODEX_BADGE: ProviderBadge = {
  label: 'settings.providers.codexCli',
  available: 'settings.providers.codexAvailable',
  unavailable: 'settings.providers.codexUnavailable',
};
