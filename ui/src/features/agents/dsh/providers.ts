// What DeepSeek Harness needs of a provider it runs with.
import type { ProviderNeeds } from '../../../services/families';

/** DeepSeek Harness runs with a provider through any of its three addresses. */
export const DSH_NEEDS: ProviderNeeds = { urls: ['anthropicBaseUrl', 'openaiBaseUrl', 'responsesBaseUrl'] };
