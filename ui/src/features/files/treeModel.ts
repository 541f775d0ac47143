// The file tree's state and its pure rules: which folder an action works in, which names a
// new or renamed entry may take, and how a fresh listing of one folder is merged into what
// the tree shows (folders that are gone take their loaded children, their expanded marks and
// their selection with them).
import type { DirEntry } from './api';

export type Listing = { entries: DirEntry[]; error: null } | { entries: null; error: string };

export interface TreeState {
  /** Loaded folder listings by relative path; "" is the root. */
  listings: Record<string, Listing>;
  expanded: ReadonlySet<string>;
  selection: ReadonlySet<string>;
}

export const emptyTree = (): TreeState => ({ listings: {}, expanded: new Set(['']), selection: new Set() });

/** The folder holding `rel` ("" for an entry at the root). */
export function parentRel(rel: string): string {
  const i = rel.lastIndexOf('/');
  return i < 0 ? '' : rel.slice(0, i);
}

/** Where the menu's paste, new file and new folder work: a folder itself, else its parent. */
export function menuTargetFolder(rel: string, isDir: boolean): string {
  return isDir ? rel : parentRel(rel);
}

/** `name` joined under the folder `dir`. */
export function joinRel(dir: string, name: string): string {
  return dir === '' ? name : `${dir}/${name}`;
}

/**
 * Why a typed name is refused, as a dictionary key, or null when it may be used. On an entry
 * the two refusals have their own texts; at the root both give the one invalid-name text.
 */
export function nameProblem(name: string, atRoot: boolean): string | null {
  const slash = name.includes('/') || name.includes('\\');
  const dot = name === '.' || name === '..';
  if (!slash && !dot) return null;
  if (atRoot) return 'files.invalidName';
  return slash ? 'files.nameNoSlash' : 'files.nameNoDot';
}

/** `rel` is `dir` or lies below it. */
export function isWithin(rel: string, dir: string): boolean {
  return dir === '' || rel === dir || rel.startsWith(`${dir}/`);
}

/**
 * Merges a fresh listing of `dir`. An entry of the old listing that is no longer a folder of
 * the new one loses everything loaded, expanded or selected below it; a selected entry of
 * `dir` that is gone is unselected. A failed listing of an expanded folder other than the
 * root collapses it.
 */
export function applyListing(s: TreeState, dir: string, listing: Listing): TreeState {
  const listings: Record<string, Listing> = { ...s.listings, [dir]: listing };
  const expanded = new Set(s.expanded);
  const selection = new Set(s.selection);
  if (listing.entries === null) {
    if (dir !== '') expanded.delete(dir);
    return { listings, expanded, selection };
  }
  const folders = new Set(listing.entries.filter((e) => e.isDir).map((e) => e.relPath));
  const present = new Set(listing.entries.map((e) => e.relPath));
  const old = s.listings[dir];
  const gone: string[] = [];
  for (const e of old?.entries ?? []) {
    if (e.relPath === '') continue;
    if (e.isDir && !folders.has(e.relPath)) gone.push(e.relPath);
  }
  for (const g of gone) {
    for (const k of Object.keys(listings)) if (k !== '' && isWithin(k, g)) delete listings[k];
    for (const k of [...expanded]) if (k !== '' && isWithin(k, g)) expanded.delete(k);
    for (const k of [...selection]) if (isWithin(k, g) && k !== g) selection.delete(k);
  }
  for (const k of [...selection]) if (parentRel(k) === dir && !present.has(k)) selection.delete(k);
  return { listings, expanded, selection };
}

/** The expanded folders, parents before their children, so a listing that drops a folder comes first. */
export function foldersToList(s: TreeState): string[] {
  return [...s.expanded].sort((a, b) => (a === '' ? -1 : b === '' ? 1 : a.split('/').length - b.split('/').length || (a < b ? -1 : 1)));
}

/** The rows the tree shows, in order, with their depth: expanded folders show their children. */
export function visibleRows(s: TreeState): Array<{ entry: DirEntry; depth: number }> {
  const out: Array<{ entry: DirEntry; depth: number }> = [];
  const walk = (dir: string, depth: number) => {
    const l = s.listings[dir];
    if (!l || l.entries === null) return;
    for (const e of l.entries) {
      out.push({ entry: e, depth });
      if (e.isDir && e.relPath !== '' && s.expanded.has(e.relPath)) walk(e.relPath, depth + 1);
    }
  };
  walk('', 0);
  return out;
}

/** A name as one line of text: line breaks and tabs become visible marks, markup stays text. */
export function shownName(name: string): string {
  return name.replace(/\r\n|\r|\n/g, '⏎').replace(/\t/g, '⇥');
}
