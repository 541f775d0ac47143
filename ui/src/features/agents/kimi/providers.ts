// What Kimi Code needs of a provider it runs with.
import type { ProviderNeeds } from '../../providers/modelChoices';

/** Kimi Code runs with a provider through its Anthropic or its Chat Completions address. */
export const KIMI_NEEDS: ProviderNeeds = { urls: ['anthropicBaseUrl', 'openaiBaseUrl'] };
