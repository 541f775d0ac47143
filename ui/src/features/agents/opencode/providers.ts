// What OpenCode needs of a provider it runs with.
import type { ProviderNeeds } from '../../providers/modelChoices';

/** OpenCode runs with a provider through its Chat Completions address. */
export const OPENCODE_NEEDS: ProviderNeeds = { urls: ['openaiBaseUrl'] };
