import { describe, it, expect } from 'vitest';
import { takeLaunchSecret, type SecretPlace } from './launchSecret';

function place(search: string, stored: string | null = null, hash = '') {
  const store = new Map<string, string>();
  if (stored !== null) store.set('tarnwheel:launch-token', stored);
  const replaced: string[] = [];
  const p: SecretPlace = {
    location: { pathname: '/tasks/3', search, hash },
    history: { state: { s: 1 }, replaceState: (_d, _u, url) => replaced.push(url ?? '') },
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
  };
  return { p, store, replaced };
}

describe('launch secret', () => {
  it.each([
    { name: 'only the token', search: '?token=abc', hash: '', url: '/tasks/3' },
    { name: 'other parameters stay', search: '?a=1&token=abc&b=2', hash: '#x', url: '/tasks/3?a=1&b=2#x' },
  ])('is taken from the URL, stored for this tab and removed from the address bar: $name', ({ search, hash, url }) => {
    const { p, store, replaced } = place(search, null, hash);
    expect(takeLaunchSecret(p)).toBe('abc');
    expect(store.get('tarnwheel:launch-token')).toBe('abc');
    expect(replaced).toEqual([url]);
  });

  it('a reload without it in the URL finds it in the tab’s storage, and a new one replaces the old', () => {
    const reload = place('', 'old');
    expect(takeLaunchSecret(reload.p)).toBe('old');
    expect(reload.replaced).toEqual([]);
    const relaunch = place('?token=new', 'old');
    expect(takeLaunchSecret(relaunch.p)).toBe('new');
    expect(relaunch.store.get('tarnwheel:launch-token')).toBe('new');
  });

  it('works without storage and gives nothing when there is no secret at all', () => {
    const { p } = place('?token=t');
    expect(takeLaunchSecret({ ...p, storage: null })).toBe('t');
    expect(takeLaunchSecret({ ...place('').p, storage: null })).toBeNull();
    const throwing = { ...place('').p, storage: { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } } };
    expect(takeLaunchSecret(throwing)).toBeNull();
  });
});
