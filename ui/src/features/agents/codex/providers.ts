// What Codex needs of a provider it runs with.
import type { ProviderBadge, ProviderLogin, ProviderNeeds } from '../../../services/families';
import { CodexCatalogRefresh, CodexUsageGate } from './CodexLoginParts';

/** Codex runs with a provider through the Responses or the Chat Completions address. */
export const CODEX_NEEDS: ProviderNeeds = { urls: ['responsesBaseUrl', 'openaiBaseUrl'] };

/**
 * Its login's usage command is its own, not edited on the page; its usage reading has a switch
 * of its own, and its model catalogue a refresh.
 */
export const CODEX_LOGIN: ProviderLogin = { id: 'codex-oauth', usageCommand: false, UsageGate: CodexUsageGate, ModelListAction: CodexCatalogRefresh };

export const CODEX_BADGE: ProviderBadge = {
  label: 'settings.providers.codexCli',
  available: 'settings.providers.codexAvailable',
  unavailable: 'settings.providers.codexUnavailable',
};
