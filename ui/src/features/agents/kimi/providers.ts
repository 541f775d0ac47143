// What Kimi Code needs of a provider it runs with.
import type { ProviderLogin, ProviderNeeds } from '../../../services/families';

/** Kimi Code runs with a provider through its Anthropic or its Chat Completions address. */
export const KIMI_NEEDS: ProviderNeeds = { urls: ['anthropicBaseUrl', 'openaiBaseUrl'] };

export const KIMI_LOGIN: ProviderLogin = { id: 'kimi-oauth' };
