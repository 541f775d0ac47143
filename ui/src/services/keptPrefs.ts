// The backend's copy of the window's preferences: taken in once before the state is made,
// then kept up to date with every write, a short moment after it (a dragged divider or a
// typed draft writes often).
import { api } from './api';
import { keepPrefsWith, takeKeptPrefs } from './prefs';

const FLUSH_MS = 100;

function within<T>(p: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer in ${ms} ms`)), ms);
    p.then(
      (v) => (clearTimeout(timer), resolve(v)),
      (e) => (clearTimeout(timer), reject(e)),
    );
  });
}

/**
 * Takes in the kept preferences (a backend that does not answer in `waitMs` leaves the page
 * with what its own storage holds) and starts keeping every later write.
 */
export async function startKeptPrefs(waitMs = 3000, link: Pick<typeof api, 'getWindowPrefs' | 'setWindowPrefs'> = api): Promise<void> {
  let kept: Record<string, unknown> | null = null;
  try {
    const answer = await within(link.getWindowPrefs(), waitMs);
    if (typeof answer === 'object' && answer !== null && !Array.isArray(answer)) kept = answer as Record<string, unknown>;
  } catch (e) {
    console.error('get_window_prefs failed:', e);
  }
  const handover = takeKeptPrefs(kept);
  const pending = new Map<string, string | null>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (pending.size === 0) return;
    const changes = Object.fromEntries(pending);
    pending.clear();
    link.setWindowPrefs(changes).catch((e) => {
      // Sent again with the next write, unless that write replaced it.
      for (const [name, value] of Object.entries(changes)) if (!pending.has(name)) pending.set(name, value);
      console.error('set_window_prefs failed:', e);
    });
  };
  if (handover) link.setWindowPrefs(handover, true).catch((e) => console.error('set_window_prefs failed:', e));
  keepPrefsWith((name, value) => {
    pending.set(name, value);
    if (timer === null) timer = setTimeout(flush, FLUSH_MS);
  });
  window.addEventListener('pagehide', flush);
}
