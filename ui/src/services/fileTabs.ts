// The file panel's tabs, in the part the frame's handlers need: open-with and dropped files
// open tabs, the open text tabs form the watch list, and changes on disk are resolved against
// each tab's saved baseline. The editor itself belongs to the files feature.
import { create } from 'zustand';

export type TabStatus = 'loading' | 'ready' | 'error';

export interface FileTab {
  id: string;
  /** Workspace tab (wsId and relPath set) or a file outside every workspace. */
  wsId: number | null;
  relPath: string | null;
  absPath: string;
  status: TabStatus;
  /** Text as last read from or written to disk. */
  baseline: string;
  text: string;
  /** Disk text that arrived while the tab had edits; the user resolves it. */
  pendingDisk: string | null;
  deletedOnDisk: boolean;
  error: string | null;
  /** Set by the files feature's editor: the worktree a workspace tab reads in, and how it shows. */
  worktreePath?: string | null;
  media?: string;
  view?: 'edit' | 'preview';
  language?: string;
}

/** Tabs whose content is text (the only ones watched and reconciled with the disk). */
export const isTextTab = (t: FileTab): boolean => (t.media ?? 'text') === 'text';

export interface FileTabsState {
  tabs: FileTab[];
  activeTabId: string | null;
}

export const useFileTabs = create<FileTabsState>(() => ({ tabs: [], activeTabId: null }));

/** Paths compare with forward slashes (the watcher and the tabs may write them either way). */
export const slashPath = (p: string): string => p.replace(/\\/g, '/');

export const tabId = (absPath: string): string => 'file:' + slashPath(absPath);

export const isEdited = (t: FileTab): boolean => t.status === 'ready' && t.text !== t.baseline;

/** The sorted absolute paths of open text tabs: what the backend should watch. */
export function watchPaths(tabs: FileTab[]): string[] {
  const set = new Set<string>();
  for (const t of tabs) if (t.status !== 'error' && isTextTab(t)) set.add(t.absPath);
  return [...set].sort();
}

export function sameList(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

/**
 * Sends the watch list `delayMs` after the last change of the list itself. Edits change the
 * tabs on every keystroke without changing what is watched; were they to restart the wait,
 * a file opened and typed into at once would go unwatched until the typing paused, and an
 * outside change in that time would be missed and later saved over.
 */
export function watchListScheduler(send: (paths: string[]) => void, delayMs: number) {
  let watched: string[] = [];
  let seen: string[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    changed(tabs: FileTab[], force = false): void {
      const next = watchPaths(tabs);
      if (!force && sameList(next, seen)) return;
      seen = next;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        if (sameList(seen, watched)) return;
        watched = seen;
        send(seen);
      }, delayMs);
    },
    dispose(): void {
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}

export type DiskOutcome = { read: true; text: string } | { read: false; exists: boolean; error: string };

/** What a change on disk does to one ready tab. */
export function applyDiskChange(tab: FileTab, outcome: DiskOutcome): { tab: FileTab; readFailed: boolean } {
  if (!outcome.read) {
    if (!outcome.exists) return { tab: { ...tab, deletedOnDisk: true, pendingDisk: null }, readFailed: false };
    return { tab, readFailed: true };
  }
  const disk = outcome.text;
  if (disk === tab.baseline) return { tab: { ...tab, pendingDisk: null, deletedOnDisk: false }, readFailed: false };
  if (!isEdited(tab)) return { tab: { ...tab, text: disk, baseline: disk, pendingDisk: null, deletedOnDisk: false }, readFailed: false };
  return { tab: { ...tab, pendingDisk: disk, deletedOnDisk: false }, readFailed: false };
}

/** Adds a tab for the path, or focuses the one already open. Returns the tab id. */
export function openTab(absPath: string, wsId: number | null, relPath: string | null): string {
  const id = tabId(absPath);
  useFileTabs.setState((s) => {
    if (s.tabs.some((t) => t.id === id)) return { activeTabId: id };
    const tab: FileTab = { id, wsId, relPath, absPath, status: 'loading', baseline: '', text: '', pendingDisk: null, deletedOnDisk: false, error: null };
    return { tabs: [...s.tabs, tab], activeTabId: id };
  });
  return id;
}

export function updateTab(id: string, f: (t: FileTab) => FileTab): void {
  useFileTabs.setState((s) => ({ tabs: s.tabs.map((t) => (t.id === id ? f(t) : t)) }));
}

export function closeTab(id: string): void {
  useFileTabs.setState((s) => {
    const tabs = s.tabs.filter((t) => t.id !== id);
    return { tabs, activeTabId: s.activeTabId === id ? (tabs[tabs.length - 1]?.id ?? null) : s.activeTabId };
  });
}

/** Drops the tabs of workspaces that left the list. */
export function dropWorkspaceTabs(keptWsIds: Set<number>): void {
  useFileTabs.setState((s) => {
    const tabs = s.tabs.filter((t) => t.wsId === null || keptWsIds.has(t.wsId));
    if (tabs.length === s.tabs.length) return {};
    return { tabs, activeTabId: tabs.some((t) => t.id === s.activeTabId) ? s.activeTabId : (tabs[tabs.length - 1]?.id ?? null) };
  });
}
