import { describe, expect, it } from 'vitest';
import { familyOfLogin } from '../../services/families';
import { formToWindow, loginFamilies, loginProviderOf, loginRules, mergeEdit, shortWindow, timeLeft, usageLevel, windowDuration, windowToForm, knownWindow, type ModelProvider } from './model';

const base: ModelProvider = {
  id: 'p', kind: 'custom', name: 'P', anthropicBaseUrl: 'https://a', openaiBaseUrl: '', responsesBaseUrl: '', apiKey: 'k',
  authStyle: 'auth_token', models: ['a', 'b'], modelMap: { opus: 'a', sonnet: 'b' }, modelContextWindows: { a: 1, b: 2 },
  enabled: true, sortOrder: 8, proxyMode: 'system', proxyUrl: '', proxyNoProxy: '', oauthLoginArgs: '', oauthLogoutArgs: '',
  oauthStatusArgs: '', oauthUsageArgs: '', codexModelCatalogJson: '', codexUsageExperimentalEnabled: false,
};

describe('providers model', () => {
  it('shows windows in M only for whole multiples', () => {
    const cases: [number, string, string][] = [[2097152, '2', 'M'], [300000, '293', 'K'], [204800, '200', 'K'], [1536 * 1024, '1536', 'K']];
    for (const [tokens, value, unit] of cases) expect(windowToForm(tokens)).toEqual({ value, unit });
    expect(formToWindow('1.5', 'M')).toBe(1572864);
    expect(formToWindow(' ', 'K')).toBeNull();
    expect(formToWindow('-3', 'K')).toBeNull();
    expect(formToWindow('abc', 'K')).toBeNull();
    expect(shortWindow(204800)).toBe('200K');
    expect(shortWindow(1048576)).toBe('1M');
    expect(knownWindow('glm 4.6')).toBe(204800);
  });
  it('levels, durations and time left', () => {
    expect([usageLevel(95), usageLevel(94.9), usageLevel(80), usageLevel(79)]).toEqual(['danger', 'warn', 'warn', 'normal']);
    expect(windowDuration(null)).toEqual({ key: 'windowHours', n: 5 });
    expect(windowDuration(18000)).toEqual({ key: 'windowHours', n: 5 });
    expect(windowDuration(604800)).toEqual({ key: 'windowDays', n: 7 });
    expect(windowDuration(2592000 * 2)).toEqual({ key: 'windowMonths', n: 2 });
    expect(timeLeft(null, 0)).toBeNull();
    expect([timeLeft(59_999, 0), timeLeft(61_000, 0), timeLeft(7_200_000, 0), timeLeft(90_000_000, 0)]).toEqual(['59s', '1m', '2h', '1d']);
  });
  it('a removed model takes its slot and window with it; login rows keep no endpoints', () => {
    const next = mergeEdit(base, { models: ['a'] });
    expect(next.modelMap).toEqual({ opus: 'a' });
    expect(next.modelContextWindows).toEqual({ a: 1 });
    const oauth = mergeEdit({ ...base, kind: 'oauth' }, { name: 'X' });
    expect([oauth.anthropicBaseUrl, oauth.apiKey, oauth.modelMap]).toEqual(['', '', {}]);
  });
});

describe('the login rows the families register', () => {
  it.each([
    ['claude-oauth', { usage: true, logout: true, usageCommand: true }],
    ['codex-oauth', { usage: true, logout: true, usageCommand: false }],
    ['qoder-oauth', { usage: false, logout: false, usageCommand: true }],
    ['someone-oauth', { usage: true, logout: true, usageCommand: true }],
  ])('%s: usage, logout and usage command', (row, want) => expect(loginRules(row)).toEqual(want));

  it('a family finds its login row and a row its family, in the families\' order', () => {
    expect(loginFamilies()).toEqual(['claude', 'codex', 'kimi', 'qoder']);
    for (const f of loginFamilies()) expect(familyOfLogin(loginProviderOf(f)!)?.id).toBe(f);
    expect(loginProviderOf('pi')).toBeUndefined();
  });
});
