import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { startKeptPrefs } from './keptPrefs';
import { keepPrefsWith, readRaw, writeRaw } from './prefs';

type Changes = Record<string, string | null>;

function fakeLink(kept: unknown, opts: { failFirstSet?: boolean; silent?: boolean } = {}) {
  const sets: Array<{ changes: Changes; replace: boolean }> = [];
  let fail = opts.failFirstSet ?? false;
  return {
    sets,
    getWindowPrefs: () => (opts.silent ? new Promise<unknown>(() => {}) : Promise.resolve(kept)),
    setWindowPrefs: (changes: Changes, replace = false) => {
      sets.push({ changes, replace });
      if (fail) {
        fail = false;
        return Promise.reject(new Error('connection lost'));
      }
      return Promise.resolve(null);
    },
  };
}

describe('preferences kept by the backend', () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => {
    keepPrefsWith(null);
    vi.useRealTimers();
  });

  it('a new launch (empty web storage) takes the kept copy in before anything reads it', async () => {
    const link = fakeLink({ theme: 'light', locale: 'en', 'tour-completed': '1', 'pane-layout': '{"v":1}', odd: 5 });
    await startKeptPrefs(1000, link);
    expect(readRaw('theme')).toBe('light');
    expect(readRaw('locale')).toBe('en');
    expect(readRaw('pane-layout')).toBe('{"v":1}');
    expect(readRaw('odd')).toBeNull();
    expect(link.sets).toEqual([]);
  });

  it('web storage that already holds preferences (a reload) wins and is handed over whole', async () => {
    localStorage.setItem('tarnwheel:theme', 'eyecare');
    localStorage.setItem('unrelated', 'x');
    const link = fakeLink({ theme: 'light', locale: 'en' });
    await startKeptPrefs(1000, link);
    expect(readRaw('theme')).toBe('eyecare');
    expect(readRaw('locale')).toBeNull();
    expect(link.sets).toEqual([{ changes: { theme: 'eyecare' }, replace: true }]);
  });

  it('later writes reach the backend in one batch, and a failed batch goes again with the next write', async () => {
    const link = fakeLink({}, { failFirstSet: true });
    await startKeptPrefs(1000, link);
    writeRaw('theme', 'light');
    writeRaw('sidebar-width', '300');
    writeRaw('sidebar-width', '320');
    writeRaw('active-settings-category', null);
    await vi.advanceTimersByTimeAsync(150);
    expect(link.sets).toEqual([{ changes: { theme: 'light', 'sidebar-width': '320', 'active-settings-category': null }, replace: false }]);
    writeRaw('theme', 'dark');
    await vi.advanceTimersByTimeAsync(150);
    expect(link.sets[1]).toEqual({ changes: { theme: 'dark', 'sidebar-width': '320', 'active-settings-category': null }, replace: false });
    // Session storage (the Pi deep link) stays out of it.
    writeRaw('pi-settings-deep-link', '{}', sessionStorage);
    await vi.advanceTimersByTimeAsync(150);
    expect(link.sets).toHaveLength(2);
  });

  it('a backend that does not answer leaves the page with its own storage, still keeping later writes', async () => {
    const link = fakeLink(null, { silent: true });
    const started = startKeptPrefs(500, link);
    await vi.advanceTimersByTimeAsync(600);
    await started;
    expect(readRaw('theme')).toBeNull();
    writeRaw('theme', 'light');
    await vi.advanceTimersByTimeAsync(150);
    expect(link.sets).toEqual([{ changes: { theme: 'light' }, replace: false }]);
  });
});
