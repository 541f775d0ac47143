// What Hermes needs of a provider it runs with.
import type { ProviderNeeds } from '../../../services/families';

/** Hermes runs with a provider through its OpenAI-style address. */
export const HERMES_NEEDS: ProviderNeeds = { urls: ['openaiBaseUrl'] };
