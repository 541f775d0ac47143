// The providers page's pure rules: records as the backend sends them, context-window
// units, usage levels and window labels, and how an edit is merged before it is saved.

import { allFamilies, familyOf, familyOfLogin, type ProviderLogin } from '../../services/families';

export type ProviderKind = 'custom' | 'builtin' | 'oauth';
export type ProxyMode = 'system' | 'custom' | 'direct';
export type AuthStyle = 'auth_token' | 'api_key';

export interface ModelMap {
  opus?: string;
  sonnet?: string;
  haiku?: string;
}

export interface ModelProvider {
  id: string;
  kind: ProviderKind;
  name: string;
  anthropicBaseUrl: string;
  openaiBaseUrl: string;
  responsesBaseUrl: string;
  apiKey: string;
  authStyle: AuthStyle;
  models: string[];
  modelMap: ModelMap;
  modelContextWindows: Record<string, number>;
  enabled: boolean;
  sortOrder: number;
  proxyMode: ProxyMode;
  proxyUrl: string;
  proxyNoProxy: string;
  oauthLoginArgs: string;
  oauthLogoutArgs: string;
  oauthStatusArgs: string;
  oauthUsageArgs: string;
  codexModelCatalogJson: string;
  codexUsageExperimentalEnabled: boolean;
}

export interface UsageWindow {
  label: string;
  usedPercent: number | null;
  resetsAtMs: number | null;
  windowSeconds: number | null;
}
export interface OAuthUsage {
  available: boolean;
  official: boolean;
  session: UsageWindow | null;
  weekWindows: UsageWindow[];
}

export const K = 1024;
export const M = 1024 * 1024;
export const DEFAULT_WINDOW = 204800;

export const KNOWN_WINDOWS: Record<string, number> = {
  'deepseek-v4-flash': M, 'deepseek-v4-pro': M, 'deepseek-v4-flash-vision-exp': M, 'deepseek-chat': 131072,
  'deepseek-reasoner': 131072, 'glm-5.1': M, 'glm-5': M, 'glm-4.6': 204800, 'glm-4.5-air': 131072,
  'anthropic/claude-opus-4.8': M, 'anthropic/claude-sonnet-4.6': M, 'anthropic/claude-haiku-4.5': 204800,
  'kimi-k2.6': 262144, 'kimi-k2.5': 262144, 'kimi-k2-turbo-preview': 262144, 'kimi-code/kimi-for-coding': 262144,
  'kimi-code/kimi-for-coding-highspeed': 262144, 'kimi-code/k3': M, 'kimi-code/k3-256k': 262144, 'MiniMax-M3': M,
  'MiniMax-M2.7': 204800, 'MiniMax-M2.7-highspeed': 204800, 'MiniMax-M2.5': 204800, 'MiniMax-M2.5-highspeed': 204800,
  'mimo-v2.5-pro': M, 'mimo-v2.5': M, 'Qwen3.7-Plus': M, 'Qwen3.7-Max': M, 'Qwen3.6-Plus': M, 'Qwen3.5-Plus': M,
  'Qwen3.5-Flash': M, 'Qwen3-Max': 262144, 'gpt-5.5': M, 'gpt-5.4': M, 'gpt-5.4-mini': 409600, 'gpt-5.4-nano': 409600,
};

export function knownWindow(model: string): number | undefined {
  return KNOWN_WINDOWS[model] ?? KNOWN_WINDOWS[model.replace(/\s/g, '-')];
}

/** A stored window as the form shows it: whole multiples of M in M, else K rounded. */
export function windowToForm(tokens: number): { value: string; unit: 'K' | 'M' } {
  if (tokens > 0 && tokens % M === 0) return { value: String(tokens / M), unit: 'M' };
  return { value: String(Math.round(tokens / K)), unit: 'K' };
}

/** The form's number and unit as tokens; none for a blank or non-positive number. */
export function formToWindow(value: string, unit: 'K' | 'M'): number | null {
  if (value.trim() === '') return null;
  const n = Number(value);
  if (!Number.isFinite(n) || n <= 0) return null;
  return Math.round(n * (unit === 'M' ? M : K));
}

/** "1M", "200K", "1.5M": one decimal with a trailing ".0" dropped. */
export function shortWindow(tokens: number): string {
  const one = (x: number) => x.toFixed(1).replace(/\.0$/, '');
  if (tokens >= M) return `${one(tokens / M)}M`;
  if (tokens >= K) return `${one(tokens / K)}K`;
  return String(tokens);
}

export type UsageLevel = 'danger' | 'warn' | 'normal';
export function usageLevel(percent: number): UsageLevel {
  if (percent >= 95) return 'danger';
  if (percent >= 80) return 'warn';
  return 'normal';
}

/** The duration shown next to a window's label, as a text key and its count. */
export function windowDuration(seconds: number | null): { key: 'windowHours' | 'windowDays' | 'windowMonths'; n: number } {
  const s = seconds && seconds > 0 ? seconds : 5 * 3600;
  if (s <= 6 * 3600) return { key: 'windowHours', n: Math.max(1, Math.round(s / 3600)) };
  if (s <= 10 * 86400) return { key: 'windowDays', n: Math.max(1, Math.round(s / 86400)) };
  return { key: 'windowMonths', n: Math.max(1, Math.round(s / (30 * 86400))) };
}

/** Time left until a reset: seconds under a minute, then minutes, hours, days (floored). */
export function timeLeft(resetsAtMs: number | null, nowMs: number): string | null {
  if (resetsAtMs === null) return null;
  const s = Math.max(0, Math.floor((resetsAtMs - nowMs) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export const isBlank = (s: string) => s.trim() === '';

/** True when the three endpoints would all be blank (only allowed for login rows). */
export function endpointsAllBlank(p: Pick<ModelProvider, 'anthropicBaseUrl' | 'openaiBaseUrl' | 'responsesBaseUrl'>): boolean {
  return isBlank(p.anthropicBaseUrl) && isBlank(p.openaiBaseUrl) && isBlank(p.responsesBaseUrl);
}

/** The provider after an edit: slots and windows of models that are gone are dropped;
 *  a login row never keeps endpoints, a key or a mapping. */
export function mergeEdit(p: ModelProvider, change: Partial<ModelProvider>): ModelProvider {
  const next: ModelProvider = { ...p, ...change };
  if (change.models) {
    const names = new Set(next.models.filter((m) => !isBlank(m)));
    const map: ModelMap = {};
    for (const slot of ['opus', 'sonnet', 'haiku'] as const) {
      const m = next.modelMap[slot];
      if (m !== undefined && names.has(m)) map[slot] = m;
    }
    next.modelMap = map;
    next.modelContextWindows = Object.fromEntries(Object.entries(next.modelContextWindows).filter(([m]) => names.has(m)));
  }
  if (next.kind === 'oauth') {
    next.anthropicBaseUrl = '';
    next.openaiBaseUrl = '';
    next.responsesBaseUrl = '';
    next.apiKey = '';
    next.modelMap = {};
  }
  return next;
}

/** The twelve fields update_model_provider takes. */
export function updateArgs(p: ModelProvider): Record<string, unknown> {
  return {
    id: p.id,
    name: p.name,
    anthropicBaseUrl: p.anthropicBaseUrl,
    openaiBaseUrl: p.openaiBaseUrl,
    responsesBaseUrl: p.responsesBaseUrl,
    apiKey: p.apiKey,
    models: p.models,
    modelMap: p.modelMap,
    modelContextWindows: p.modelContextWindows,
    proxyMode: p.proxyMode,
    proxyUrl: p.proxyUrl,
    proxyNoProxy: p.proxyNoProxy,
  };
}

export const hasProxyScheme = (url: string) => /^https?:\/\//i.test(url.trim());

/** The login row of a family whose CLI has a login of its own. */
export function loginProviderOf(family: string): string | undefined {
  return familyOf(family)?.providerLogin?.id;
}

/** The families whose CLI has a login of its own, in order. */
export const loginFamilies = (): string[] => allFamilies().flatMap((f) => (f.providerLogin ? [f.id] : []));

/** The rules of a login row; a row no family claims has a login's plain ones. */
export function loginRules(rowId: string): Required<Pick<ProviderLogin, 'usage' | 'logout' | 'usageCommand'>> {
  const own = familyOfLogin(rowId)?.providerLogin;
  return { usage: own?.usage ?? true, logout: own?.logout ?? true, usageCommand: own?.usageCommand ?? true };
}
