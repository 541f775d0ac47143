// What Codex needs of a provider it runs with.
import type { ProviderNeeds } from '../../providers/modelChoices';

/** Codex runs with a provider through the Responses or the Chat Completions address. */
export const CODEX_NEEDS: ProviderNeeds = { urls: ['responsesBaseUrl', 'openaiBaseUrl'] };
