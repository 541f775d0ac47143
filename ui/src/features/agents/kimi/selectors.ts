// The rules of a Kimi Code task's selectors: which models the "Kimi account" group offers (the
// live session's options, else the login row's models, else the built-in four), how a
// provider's model is written, and which thinking levels a model has.
import { loginModels, type ModelChoice } from '../../providers/modelChoices';

export const KIMI_MODES = ['default', 'plan', 'auto', 'yolo'];
export const KIMI_MODE_UNSET = 'auto';

export const KIMI_BUILTIN_MODELS: ReadonlyArray<readonly [string, string]> = [
  ['kimi-code/kimi-for-coding', 'K2.7 Coding'],
  ['kimi-code/kimi-for-coding-highspeed', 'K2.7 Coding Highspeed'],
  ['kimi-code/k3', 'K3'],
  ['kimi-code/k3-256k', 'K3-256k'],
];

// The session's placeholder for a model its environment chose; it names no model to switch to.
const ENV_MODEL = '__kimi_env_model__';

const account = (model: string, label: string): ModelChoice => ({ providerId: null, model, label });

/** The "Kimi account" choices, from the session's options, the login row or the built-ins. */
export function kimiAccountChoices(options: unknown, providers: unknown): ModelChoice[] {
  if (Array.isArray(options)) {
    const el = options.find((o) => typeof o === 'object' && o !== null && (o as { id?: unknown }).id === 'model') as { options?: unknown } | undefined;
    const out: ModelChoice[] = [];
    for (const o of Array.isArray(el?.options) ? el.options : []) {
      if (typeof o !== 'object' || o === null) continue;
      const { value, name } = o as { value?: unknown; name?: unknown };
      if (typeof value !== 'string' || value === '' || value === ENV_MODEL) continue;
      out.push(account(value, typeof name === 'string' && name !== '' ? name : value));
    }
    if (out.length > 0) return out;
  }
  const login = loginModels(providers, 'kimi-oauth').map((m) => (m.includes('/') || m.startsWith('provider:') ? m : `kimi-code/${m}`));
  if (login.length > 0) return login.map((m) => account(m, m));
  return KIMI_BUILTIN_MODELS.map(([m, label]) => account(m, label));
}

/** A provider's model as Kimi Code's task stores it. */
export const kimiProviderRef = (providerId: string, model: string): string => `provider:${providerId}:${model}`;

/** The provider and model of a stored Kimi model: a provider reference, or the account's model. */
export function parseKimiModel(model: unknown): { providerId: string | null; model: string } | null {
  if (typeof model !== 'string' || model === '') return null;
  const m = /^provider:([^:]+):(.*)$/s.exec(model);
  return m ? { providerId: m[1]!, model: m[2]! } : { providerId: null, model };
}

/**
 * The thinking selector of a model: its choices, what it shows when the task has none, and
 * whether "default" stands for none. Null: the model has no thinking selector.
 */
export function kimiThinkingChoices(model: unknown): { options: string[]; unset: string; defaultIsNull: boolean } | null {
  if (typeof model !== 'string') return null;
  if (model.startsWith('provider:')) return { options: ['default', 'off', 'minimal', 'low', 'medium', 'high', 'max'], unset: 'default', defaultIsNull: true };
  if (model === 'kimi-code/k3' || model === 'kimi-code/k3-256k') return { options: ['low', 'high', 'max'], unset: 'high', defaultIsNull: false };
  return null;
}
