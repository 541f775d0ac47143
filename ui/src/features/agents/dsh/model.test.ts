import { describe, it, expect } from 'vitest';
import { dshFeatureVisible, dshModelShort, dshPermissionOf, dshProviderGroups, presetGroups, presetLabel, type DshStatus } from './model';

const provider = (over: Record<string, unknown>) => ({
  id: 'p1',
  kind: 'custom',
  name: 'One',
  enabled: true,
  apiKey: 'sk-1',
  anthropicBaseUrl: '',
  openaiBaseUrl: 'http://127.0.0.1:1/v1',
  responsesBaseUrl: '',
  models: ['m-a'],
  ...over,
});

describe('dsh providers offered to the model selector', () => {
  const cases: Array<{ name: string; list: unknown; search?: string; want: Array<[string, string[]]> }> = [
    { name: 'a usable provider', list: [provider({})], want: [['p1', ['m-a']]] },
    { name: 'a login row', list: [provider({ kind: 'oauth' })], want: [] },
    { name: 'disabled', list: [provider({ enabled: false })], want: [] },
    { name: 'blank key', list: [provider({ apiKey: '  ' })], want: [] },
    { name: 'no address at all', list: [provider({ openaiBaseUrl: ' ' })], want: [] },
    { name: 'only an Anthropic address', list: [provider({ openaiBaseUrl: '', anthropicBaseUrl: 'http://127.0.0.1:1' })], want: [['p1', ['m-a']]] },
    { name: 'only a Responses address', list: [provider({ openaiBaseUrl: '', responsesBaseUrl: 'http://127.0.0.1:1' })], want: [['p1', ['m-a']]] },
    { name: 'blank and non-text models dropped', list: [provider({ models: ['', ' ', 3, 'x'] })], want: [['p1', ['x']]] },
    { name: 'no models', list: [provider({ models: [] })], want: [] },
    {
      name: 'search matches the model, case-insensitively',
      list: [provider({ models: ['DeepSeek-Chat', 'other'] })],
      search: ' deepseek ',
      want: [['p1', ['DeepSeek-Chat']]],
    },
    { name: 'search matches the provider name', list: [provider({ models: ['a', 'b'] }), provider({ id: 'p2', name: 'Two' })], search: 'one', want: [['p1', ['a', 'b']]] },
    { name: 'search matches the provider id', list: [provider({ id: 'deep', models: ['a'] })], search: 'DEEP', want: [['deep', ['a']]] },
    { name: 'search that matches nothing', list: [provider({})], search: 'zzz', want: [] },
    { name: 'not a list', list: { id: 'p1' }, want: [] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(dshProviderGroups(c.list, c.search ?? '').map((g) => [g.id, g.models])).toEqual(c.want);
    });
  }
});

describe('dsh selector rules', () => {
  it('groups presets: everything not marked user is a system preset', () => {
    const g = presetGroups([
      { id: 'a', name: null, description: null, trust: 'system' },
      { id: 'b', name: 'B', description: null, trust: 'user' },
      { id: 'c', name: null, description: null, trust: 'other' },
    ]);
    expect(g.system.map((p) => p.id)).toEqual(['a', 'c']);
    expect(g.user.map(presetLabel)).toEqual(['B']);
    expect(presetLabel({ id: 'x', name: '', description: null, trust: 'user' })).toBe('x');
  });

  it('the model button shows the part after the last slash, or nothing to follow the preset', () => {
    const cases: Array<[unknown, string | null]> = [
      ['prov/deepseek-chat', 'deepseek-chat'],
      ['a/b/c', 'c'],
      ['plain', 'plain'],
      [null, null],
      ['', null],
    ];
    for (const [model, want] of cases) expect(dshModelShort(model)).toBe(want);
  });

  it('the permission falls back to full access', () => {
    expect(dshPermissionOf('read-only')).toBe('read-only');
    expect(dshPermissionOf(null)).toBe('danger-full-access');
    expect(dshPermissionOf('')).toBe('danger-full-access');
  });

  it('a feature page offers dsh only with the beta on, dsh installed and the feature present', () => {
    const installed: DshStatus = { installed: true, version: '1.0', resolvedPath: '/x/dsh', dshHome: '/h/.dsh', profileDir: '/h/.dsh/profiles/web' };
    const features = [
      { featureId: 'mcp', state: 'missing' },
      { featureId: 'skills', state: 'builtin' },
    ];
    expect(dshFeatureVisible(true, installed, features, 'skills')).toBe(true);
    expect(dshFeatureVisible(true, installed, features, 'mcp')).toBe(false);
    expect(dshFeatureVisible(true, installed, features, 'memory')).toBe(false);
    expect(dshFeatureVisible(false, installed, features, 'skills')).toBe(false);
    expect(dshFeatureVisible(true, { ...installed, installed: false }, features, 'skills')).toBe(false);
    expect(dshFeatureVisible(true, null, features, 'skills')).toBe(false);
  });
});
