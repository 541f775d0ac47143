// What the message box's pickers and the files palette show: when the slash-command and file
// pickers open and with which query, which palette entries match, their badges, and the
// ranking of workspace files. Pure; the views only draw the answers.

/** One slash-command palette entry as list_commands and commands/changed send it. */
export interface PaletteEntry {
  id: string;
  name: string;
  description: string;
  source: string;
  plugin: string | null;
  argHint: string | null;
  kind: string | null;
  skillScope: string | null;
}

/** One workspace file as list_files and files/changed send it. */
export interface FileHit {
  relPath: string;
  name: string;
  absPath: string;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const optStr = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The entries of a palette answer; anything without a name is passed over. */
export function readPaletteEntries(list: unknown): PaletteEntry[] {
  if (!Array.isArray(list)) return [];
  const out: PaletteEntry[] = [];
  for (const x of list) {
    if (typeof x !== 'object' || x === null) continue;
    const o = x as Record<string, unknown>;
    const name = str(o.name);
    if (name === '') continue;
    out.push({
      id: str(o.id) || name,
      name,
      description: str(o.description),
      source: str(o.source),
      plugin: optStr(o.plugin),
      argHint: optStr(o.argHint),
      kind: optStr(o.kind),
      skillScope: optStr(o.skillScope),
    });
  }
  return out;
}

/** The file hits of a list_files answer or a files/changed payload. */
export function readFileHits(list: unknown): FileHit[] {
  if (!Array.isArray(list)) return [];
  const out: FileHit[] = [];
  for (const x of list) {
    if (typeof x !== 'object' || x === null) continue;
    const o = x as Record<string, unknown>;
    if (typeof o.relPath !== 'string' || typeof o.absPath !== 'string') continue;
    out.push({ relPath: o.relPath, name: typeof o.name === 'string' ? o.name : o.relPath.split('/').pop() ?? '', absPath: o.absPath });
  }
  return out;
}

/** The slash picker's query: the whole text segment starts with "/" and holds no blank. */
export function slashQuery(segmentText: string): string | null {
  if (!segmentText.startsWith('/')) return null;
  if (/\s/.test(segmentText)) return null;
  return segmentText.slice(1);
}

/**
 * The file picker's query and where its "@" stands: the caret follows an "@" at the start of
 * the text or after a blank, with no blank between them.
 */
export function atQuery(segmentText: string, caret: number): { query: string; at: number } | null {
  const before = segmentText.slice(0, caret);
  const m = /(^|\s)@(\S*)$/.exec(before);
  if (!m) return null;
  const query = m[2]!;
  return { query, at: caret - query.length - 1 };
}

/** The part of a name after its first ":", a ":" at the very start not counting. */
function afterColon(name: string): string | null {
  const i = name.indexOf(':', 1);
  return i < 0 ? null : name.slice(i + 1);
}

/** Entries the slash picker shows for `query`, in palette order. */
export function filterSlashEntries(entries: readonly PaletteEntry[], query: string): PaletteEntry[] {
  if (query === '') return [...entries];
  const q = query.toLowerCase();
  const noColon = !q.includes(':');
  return entries.filter((e) => {
    const name = e.name.toLowerCase();
    if (name.startsWith(q)) return true;
    if (!noColon) return false;
    const rest = afterColon(name);
    return rest !== null && rest.startsWith(q);
  });
}

/** The two badges of a picker row: origin, then kind. */
export function slashBadges(e: PaletteEntry): [string, string] {
  if (e.kind === 'skill' || e.source === 'skill') {
    if (e.plugin !== null || e.skillScope === 'plugin') return ['plugin', 'skill'];
    return [e.skillScope === 'workspace' ? 'project' : 'user', 'skill'];
  }
  return [e.source, e.kind ?? 'command'];
}

export const FILE_PICKER_MAX = 50;

function fileRank(f: FileHit, q: string): number {
  const name = f.name.toLowerCase();
  if (name === q) return 0;
  if (name.startsWith(q)) return 1;
  if (f.relPath.toLowerCase().startsWith(q)) return 2;
  if (name.includes(q)) return 3;
  return 4;
}

/**
 * Workspace files matching `query` by name or relative path (case ignored), best first: name
 * equal, name starting with it, path starting with it, name containing it, the rest; ties by
 * relative path. At most `max` are answered with the number left over.
 */
export function rankFiles(files: readonly FileHit[], query: string, max = FILE_PICKER_MAX): { shown: FileHit[]; more: number } {
  const q = query.toLowerCase();
  const matching = q === '' ? files.map((f) => ({ f, r: 4 })) : files.filter((f) => f.name.toLowerCase().includes(q) || f.relPath.toLowerCase().includes(q)).map((f) => ({ f, r: fileRank(f, q) }));
  matching.sort((a, b) => a.r - b.r || (a.f.relPath < b.f.relPath ? -1 : a.f.relPath > b.f.relPath ? 1 : 0));
  return { shown: matching.slice(0, max).map((x) => x.f), more: Math.max(0, matching.length - max) };
}
