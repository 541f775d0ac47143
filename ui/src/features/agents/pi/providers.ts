// What Pi needs of a provider it runs with.
import type { ProviderNeeds } from '../../../services/families';

/** Pi runs with a provider through any of its three addresses, and shows each model's context window. */
export const PI_NEEDS: ProviderNeeds = { urls: ['responsesBaseUrl', 'openaiBaseUrl', 'anthropicBaseUrl'], withWindows: true };
