// Interface preferences kept in the web view's local storage under "tarnwheel:" keys.
// Every read and write is guarded: a storage that throws leaves the defaults in force and
// the interface usable.

export const PREFIX = 'tarnwheel:';
const LEGACY_PREFIXES = ['tarnwhel:', 'brimvale-ade:'];

export type ThemeId = 'dark' | 'light' | 'eyecare';
export const THEMES: ThemeId[] = ['dark', 'light', 'eyecare'];
const LEGACY_THEMES: Record<string, ThemeId> = {
  midnight: 'dark',
  graphite: 'dark',
  amber: 'dark',
  rose: 'dark',
  daylight: 'light',
  warmwhite: 'light',
  sepia: 'light',
  beangreen: 'eyecare',
};

/**
 * A settings page's category. The frame's table of pages holds them (a family's own pages
 * among them); a stored category it does not hold shows no page.
 */
export type SettingsCategory = string;

export const BUCKET_IDS = ['today', 'yesterday', 'thisWeek', 'lastWeek', 'thisMonth', 'earlier'] as const;
export type BucketId = (typeof BUCKET_IDS)[number];

export function getStorage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readRaw(name: string, storage: Storage | null = getStorage()): string | null {
  try {
    return storage ? storage.getItem(PREFIX + name) : null;
  } catch {
    return null;
  }
}

export function writeRaw(name: string, value: string | null, storage: Storage | null = getStorage()): boolean {
  let written = false;
  try {
    if (storage) {
      if (value === null) storage.removeItem(PREFIX + name);
      else storage.setItem(PREFIX + name, value);
      written = true;
    }
  } catch {
    written = false;
  }
  // The backend copy is kept even when web storage refuses: it is what the next launch reads.
  if (storage !== null && storage === getStorage()) keeper?.(name, value);
  return written;
}

// Web storage belongs to the page's origin, and the origin carries the launch's random port:
// every launch starts with it empty. The backend keeps a copy of every preference, which the
// page takes in before anything reads one (see takeKeptPrefs).
type Keeper = (name: string, value: string | null) => void;
let keeper: Keeper | null = null;

/** Sends every later preference write to `k` as well (null: no longer). */
export function keepPrefsWith(k: Keeper | null): void {
  keeper = k;
}

/** The preferences held in `storage`, by name without the prefix. */
export function storedPrefs(storage: Storage | null = getStorage()): Record<string, string> {
  const out: Record<string, string> = {};
  if (!storage) return out;
  try {
    for (let i = 0; i < storage.length; i++) {
      const k = storage.key(i);
      if (k === null || !k.startsWith(PREFIX)) continue;
      const v = storage.getItem(k);
      if (v !== null) out[k.slice(PREFIX.length)] = v;
    }
  } catch {
    /* an unreadable storage holds nothing */
  }
  return out;
}

/**
 * Start-up, before any preference is read. Web storage that already holds preferences (a
 * reload on the same origin) is this window's own and wins: the answer is the whole set, for
 * the backend to take over. Empty web storage (a new launch) takes the kept copy instead, and
 * the answer is null.
 */
export function takeKeptPrefs(kept: Record<string, unknown> | null, storage: Storage | null = getStorage()): Record<string, string> | null {
  const local = storedPrefs(storage);
  if (Object.keys(local).length > 0) return local;
  if (!storage || !kept) return null;
  try {
    for (const [name, value] of Object.entries(kept)) if (typeof value === 'string') storage.setItem(PREFIX + name, value);
  } catch {
    /* a storage that refuses leaves the defaults in force, as at any start */
  }
  return null;
}

/** Moves keys of the earlier prefixes to the current one; an existing current key wins. */
export function migrateLegacyKeys(storage: Storage | null = getStorage()): void {
  if (!storage) return;
  try {
    for (const legacy of LEGACY_PREFIXES) {
      const names: string[] = [];
      for (let i = 0; i < storage.length; i++) {
        const k = storage.key(i);
        if (k && k.startsWith(legacy)) names.push(k);
      }
      for (const k of names) {
        const value = storage.getItem(k);
        const target = PREFIX + k.slice(legacy.length);
        if (value !== null && storage.getItem(target) === null) storage.setItem(target, value);
        storage.removeItem(k);
      }
    }
  } catch {
    /* a storage that refuses leaves the legacy keys where they are */
  }
}

export function migrateLegacyThemeId(value: string | null | undefined): ThemeId {
  if (value && (THEMES as string[]).includes(value)) return value as ThemeId;
  if (value && Object.prototype.hasOwnProperty.call(LEGACY_THEMES, value)) return LEGACY_THEMES[value]!;
  return 'dark';
}

/** Reads the theme and writes back a value that was not already a valid id. */
export function readTheme(storage: Storage | null = getStorage()): ThemeId {
  const raw = readRaw('theme', storage);
  const theme = migrateLegacyThemeId(raw);
  if (raw !== null && raw !== theme) writeRaw('theme', theme, storage);
  return theme;
}

export function readLocale(storage: Storage | null, browserLanguage: () => string | undefined): 'zh' | 'en' {
  const raw = readRaw('locale', storage);
  if (raw === 'zh' || raw === 'en') return raw;
  let detected: 'zh' | 'en' = 'en';
  try {
    const lang = browserLanguage();
    if (typeof lang === 'string' && lang.toLowerCase().startsWith('zh')) detected = 'zh';
  } catch {
    detected = 'en';
  }
  writeRaw('locale', detected, storage);
  return detected;
}

/** "1"/"0" flags: `defaultOn` flags are off only for "0", the others on only for "1". */
export function readFlag(name: string, defaultOn: boolean, storage: Storage | null = getStorage()): boolean {
  const raw = readRaw(name, storage);
  return defaultOn ? raw !== '0' : raw === '1';
}

export function readCategory(storage: Storage | null = getStorage()): SettingsCategory | null {
  return readRaw('active-settings-category', storage);
}

/**
 * The configuration pages' shared family as stored; the registry, which the families fill
 * only after this is first read, says which it stands for (`sharedFamily`).
 */
export function readCliFamily(storage: Storage | null = getStorage()): string {
  return readRaw('settings-cli-family', storage) ?? '';
}

export function readTaskViewMode(storage: Storage | null = getStorage()): 'grouped' | 'timeline' {
  return readRaw('task-view-mode', storage) === 'timeline' ? 'timeline' : 'grouped';
}

function parseJson(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

export function readBucketCollapsed(storage: Storage | null = getStorage()): Record<string, boolean> {
  const v = parseJson(readRaw('timeline-bucket-collapsed', storage));
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return {};
  return v as Record<string, boolean>;
}

export function readWorkspaceCollapsed(storage: Storage | null = getStorage()): Record<number, boolean> {
  const v = parseJson(readRaw('workspace-collapsed', storage));
  const out: Record<number, boolean> = {};
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return out;
  for (const [k, val] of Object.entries(v as Record<string, unknown>)) {
    if (/^-?\d+$/.test(k) && typeof val === 'boolean') out[Number(k)] = val;
  }
  return out;
}

export function readJsonBool(name: string, storage: Storage | null = getStorage()): boolean {
  const v = parseJson(readRaw(name, storage));
  return typeof v === 'boolean' ? v : false;
}

/** A stored size: a non-finite or absent value gives the initial, a finite one is clamped. */
export function readSize(name: string | undefined, initial: number, min: number, max: number, storage: Storage | null = getStorage()): number {
  if (!name) return initial;
  const raw = readRaw(name, storage);
  if (raw === null || raw.trim() === '') return initial;
  const n = Number(raw);
  if (!Number.isFinite(n)) return initial;
  return Math.min(max, Math.max(min, n));
}

// The one key kept in session storage: a Pi-gated view leaves a note for the Pi settings page
// before switching to it. The page takes it once.

export interface PiDeepLink {
  section: 'supported' | 'all';
  featureId: string | null;
  returnTo: string | null;
}

function getSessionStorage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.sessionStorage : null;
  } catch {
    return null;
  }
}

export function writePiDeepLink(link: { section: string; featureId?: string | null; returnTo?: string | null }, storage: Storage | null = getSessionStorage()): void {
  writeRaw('pi-settings-deep-link', JSON.stringify({ section: link.section, featureId: link.featureId ?? null, returnTo: link.returnTo ?? null }), storage);
}

/** Reads and removes the note; anything but a "supported" or "all" section is ignored. */
export function takePiDeepLink(storage: Storage | null = getSessionStorage()): PiDeepLink | null {
  const raw = readRaw('pi-settings-deep-link', storage);
  if (raw === null) return null;
  writeRaw('pi-settings-deep-link', null, storage);
  const v = parseJson(raw) as Record<string, unknown> | undefined;
  if (typeof v !== 'object' || v === null || (v.section !== 'supported' && v.section !== 'all')) return null;
  return {
    section: v.section,
    featureId: typeof v.featureId === 'string' ? v.featureId : null,
    returnTo: typeof v.returnTo === 'string' ? v.returnTo : null,
  };
}
