import { describe, it, expect, vi } from 'vitest';
import * as prefs from './prefs';
import { createAppStore } from './store';

class MemStorage implements Storage {
  map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  clear() {
    this.map.clear();
  }
}
const mem = (entries: Record<string, string> = {}) => {
  const s = new MemStorage();
  for (const [k, v] of Object.entries(entries)) s.setItem(k, v);
  return s;
};
const throwing = (): Storage =>
  new Proxy({} as Storage, {
    get: () => () => {
      throw new Error('denied');
    },
  });

describe('theme', () => {
  it.each([
    ['dark', 'dark'],
    ['eyecare', 'eyecare'],
    ['sepia', 'light'],
    ['warmwhite', 'light'],
    ['midnight', 'dark'],
    ['beangreen', 'eyecare'],
    ['purple', 'dark'],
    [null, 'dark'],
  ] as const)('stored %s reads as %s', (stored, want) => expect(prefs.migrateLegacyThemeId(stored)).toBe(want));

  it('a legacy theme is rewritten in its mapped form', () => {
    const s = mem({ 'tarnwheel:theme': 'sepia' });
    expect(prefs.readTheme(s)).toBe('light');
    expect(s.getItem('tarnwheel:theme')).toBe('light');
  });

  it('eye-care while following the system turns following off; following on again picks dark or light', () => {
    const s = mem({ 'tarnwheel:theme-follow-system': '1' });
    const store = createAppStore(s, () => 'en');
    store.getState().setTheme('eyecare');
    expect(store.getState().themeFollowSystem).toBe(false);
    expect(s.getItem('tarnwheel:theme-follow-system')).toBe('0');
    expect(s.getItem('tarnwheel:theme')).toBe('eyecare');
    store.getState().setThemeFollowSystem(true);
    expect(['dark', 'light']).toContain(store.getState().theme);
    expect(s.getItem('tarnwheel:theme-follow-system')).toBe('1');
  });

  it('the theme button cycles dark, light, eyecare, dark', () => {
    const store = createAppStore(mem(), () => 'en');
    const seen = [store.getState().theme];
    for (let i = 0; i < 3; i++) {
      store.getState().cycleTheme();
      seen.push(store.getState().theme);
    }
    expect(seen).toEqual(['dark', 'light', 'eyecare', 'dark']);
  });
});

describe('locale', () => {
  it.each([
    { name: 'zh-TW', lang: 'zh-TW', want: 'zh' },
    { name: 'ZH upper case', lang: 'ZH-cn', want: 'zh' },
    { name: 'British English', lang: 'en-GB', want: 'en' },
    { name: 'French', lang: 'fr', want: 'en' },
    { name: 'unreadable', lang: undefined, want: 'en' },
  ])('$name detected as $want and stored at once', ({ lang, want }) => {
    const s = mem();
    expect(prefs.readLocale(s, () => lang)).toBe(want);
    expect(s.getItem('tarnwheel:locale')).toBe(want);
  });
  it('a stored locale wins over the browser', () => {
    expect(prefs.readLocale(mem({ 'tarnwheel:locale': 'en' }), () => 'zh-CN')).toBe('en');
  });
  it('a throwing language reader gives en', () => {
    expect(
      prefs.readLocale(mem(), () => {
        throw new Error('x');
      }),
    ).toBe('en');
  });
});

describe('stored keys', () => {
  it.each([
    { name: 'voice category kept', key: 'active-settings-category', value: 'voice', read: () => prefs.readCategory, want: 'voice' },
    { name: 'no category stored reads none', key: 'other-key', value: 'voice', read: () => prefs.readCategory, want: null },
    { name: 'no family stored reads empty', key: 'other-key', value: 'pi', read: () => prefs.readCliFamily, want: '' },
    { name: 'pi family kept', key: 'settings-cli-family', value: 'pi', read: () => prefs.readCliFamily, want: 'pi' },
    { name: 'task view mode other text', key: 'task-view-mode', value: 'list', read: () => prefs.readTaskViewMode, want: 'grouped' },
    { name: 'bucket collapsed array', key: 'timeline-bucket-collapsed', value: '[1]', read: () => prefs.readBucketCollapsed, want: {} },
    { name: 'bucket collapsed bad json', key: 'timeline-bucket-collapsed', value: '{', read: () => prefs.readBucketCollapsed, want: {} },
    {
      name: 'workspace collapsed drops bad entries',
      key: 'workspace-collapsed',
      value: JSON.stringify({ 3: true, abc: true, 4: 'yes' }),
      read: () => prefs.readWorkspaceCollapsed,
      want: { 3: true },
    },
  ])('$name', ({ key, value, read, want }) => {
    expect((read() as (s: Storage) => unknown)(mem({ ['tarnwheel:' + key]: value }))).toEqual(want);
  });

  it.each([
    { name: 'absent', stored: undefined, want: 240 },
    { name: 'too large', stored: '9999', want: 480 },
    { name: 'too small', stored: '10', want: 180 },
    { name: 'not a number', stored: 'wide', want: 240 },
    { name: 'infinity', stored: 'Infinity', want: 240 },
    { name: 'in range', stored: '300.5', want: 300.5 },
  ])('sidebar width $name → $want', ({ stored, want }) => {
    const s = mem(stored === undefined ? {} : { 'tarnwheel:sidebar-width': stored });
    expect(prefs.readSize('sidebar-width', 240, 180, 480, s)).toBe(want);
  });

  it.each([
    ['sound-enabled', true, null, true],
    ['sound-enabled', true, '0', false],
    ['sound-enabled', true, 'x', true],
    ['pi-beta-enabled', false, null, false],
    ['pi-beta-enabled', false, '1', true],
    ['pi-beta-enabled', false, 'true', false],
  ] as const)('flag %s (default on: %s) stored %s reads %s', (key, defOn, stored, want) => {
    const s = mem(stored === null ? {} : { ['tarnwheel:' + key]: stored });
    expect(prefs.readFlag(key, defOn, s)).toBe(want);
  });
});

describe('legacy keys', () => {
  it.each([
    { name: 'carried over when the current key is absent', entries: { 'tarnwhel:sound-enabled': '0' }, want: '0' },
    { name: 'discarded when the current key exists', entries: { 'tarnwhel:sound-enabled': '0', 'tarnwheel:sound-enabled': '1' }, want: '1' },
    { name: 'second prefix carried over', entries: { 'brimvale-ade:sound-enabled': '0' }, want: '0' },
    { name: 'first prefix wins over second', entries: { 'tarnwhel:sound-enabled': '1', 'brimvale-ade:sound-enabled': '0' }, want: '1' },
  ])('$name', ({ entries, want }) => {
    const s = mem(entries as unknown as Record<string, string>);
    prefs.migrateLegacyKeys(s);
    expect(s.getItem('tarnwheel:sound-enabled')).toBe(want);
    expect([...s.map.keys()].filter((k) => !k.startsWith('tarnwheel:'))).toEqual([]);
  });
});

describe('a storage that throws', () => {
  it('leaves every preference at its default and the store usable', () => {
    const store = createAppStore(throwing(), () => 'zh-CN');
    const st = store.getState();
    expect(st.theme).toBe('dark');
    expect(st.soundEnabled).toBe(true);
    expect(st.sidebarCollapsed).toBe(false);
    expect(st.locale).toBe('zh');
    expect(() => st.setTheme('light')).not.toThrow();
    expect(store.getState().theme).toBe('light');
  });

  it('writes back each preference on change in its stored form', () => {
    const s = mem();
    const store = createAppStore(s, () => 'en');
    const st = store.getState();
    st.set('soundEnabled', false);
    st.set('pinnedCollapsed', true);
    st.set('workspaceCollapsed', { 7: true });
    st.openSettings('about');
    st.set('activeSettingsCategory', null);
    expect(s.getItem('tarnwheel:sound-enabled')).toBe('0');
    expect(s.getItem('tarnwheel:pinned-collapsed')).toBe('true');
    expect(s.getItem('tarnwheel:workspace-collapsed')).toBe('{"7":true}');
    expect(s.getItem('tarnwheel:active-settings-category')).toBeNull();
    vi.restoreAllMocks();
  });
});

describe('Pi settings deep link (session storage)', () => {
  it.each([
    { name: 'supported is taken', raw: '{"section":"supported","featureId":"images","returnTo":"workspace"}', want: { section: 'supported', featureId: 'images', returnTo: 'workspace' } },
    { name: 'all without the optional fields', raw: '{"section":"all"}', want: { section: 'all', featureId: null, returnTo: null } },
    { name: 'another section is ignored', raw: '{"section":"models"}', want: null },
    { name: 'unparsable text is ignored', raw: '{', want: null },
  ])('$name, and the note is gone afterwards', ({ raw, want }) => {
    const s = mem({ 'tarnwheel:pi-settings-deep-link': raw });
    expect(prefs.takePiDeepLink(s)).toEqual(want);
    expect(s.getItem('tarnwheel:pi-settings-deep-link')).toBeNull();
    expect(prefs.takePiDeepLink(s)).toBeNull();
  });

  it('round-trips what a Pi-gated view writes; a throwing storage reads as none', () => {
    const s = mem();
    prefs.writePiDeepLink({ section: 'supported', featureId: 'x' }, s);
    expect(prefs.takePiDeepLink(s)).toEqual({ section: 'supported', featureId: 'x', returnTo: null });
    expect(prefs.takePiDeepLink(throwing())).toBeNull();
  });
});
