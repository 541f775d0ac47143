// The file panel outlives the window: whether it was open (`filepanel-open`) and its file tabs
// with the active one (`file-tabs`), put back at start once the workspaces are known. A tab of
// a workspace that is gone is dropped; each tab reads its file again, so what is shown is the
// disk's text, and edits that were never saved are not kept.
import { readRaw, writeRaw } from '../../services/prefs';
import { useFileTabs, type FileTab } from '../../services/fileTabs';
import { useApp } from '../../services/store';
import type { Workspace } from '../../services/types';
import { openFileTab } from './editorTabs';

interface StoredTab {
  wsId: number | null;
  relPath: string | null;
  absPath: string;
  worktreePath: string | null;
}
interface Stored {
  tabs: StoredTab[];
  active: string | null;
}

export function serializeTabs(tabs: readonly FileTab[], activeTabId: string | null): string {
  const stored: Stored = {
    tabs: tabs.map((t) => ({ wsId: t.wsId, relPath: t.relPath, absPath: t.absPath, worktreePath: t.worktreePath ?? null })),
    active: tabs.some((t) => t.id === activeTabId) ? activeTabId : null,
  };
  return JSON.stringify(stored);
}

export function readStoredTabs(raw: string | null): Stored {
  const empty: Stored = { tabs: [], active: null };
  if (raw === null) return empty;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return empty;
  }
  if (typeof v !== 'object' || v === null || !Array.isArray((v as Stored).tabs)) return empty;
  const tabs: StoredTab[] = [];
  for (const x of (v as Stored).tabs as unknown[]) {
    if (typeof x !== 'object' || x === null) continue;
    const o = x as Record<string, unknown>;
    if (typeof o.absPath !== 'string') continue;
    const wsId = typeof o.wsId === 'number' ? o.wsId : null;
    const relPath = typeof o.relPath === 'string' ? o.relPath : null;
    if ((wsId === null) !== (relPath === null)) continue;
    tabs.push({ wsId, relPath, absPath: o.absPath, worktreePath: typeof o.worktreePath === 'string' ? o.worktreePath : null });
  }
  const active = typeof (v as Stored).active === 'string' ? (v as Stored).active : null;
  return { tabs, active };
}

async function reopen(stored: Stored, workspaces: readonly Workspace[]): Promise<void> {
  for (const tab of stored.tabs) {
    if (tab.wsId === null) {
      await openFileTab({ kind: 'extfile', absPath: tab.absPath });
      continue;
    }
    const ws = workspaces.find((w) => w.id === tab.wsId);
    if (ws) await openFileTab({ kind: 'file', wsId: ws.id, relPath: tab.relPath!, worktreePath: tab.worktreePath, wsFolder: ws.path });
  }
  const active = stored.active;
  if (active && useFileTabs.getState().tabs.some((t) => t.id === active)) useFileTabs.setState({ activeTabId: active });
}

/** Puts the panel and its tabs back as they were left, then keeps them. */
export function startKeepingFileTabs(): () => void {
  let live = true;
  let last: string | null = null;
  let lastOpen: boolean | null = null;
  const stopTabs = useFileTabs.subscribe((s) => {
    if (last === null) return; // not restored yet: the start's empty list is no change
    const next = serializeTabs(s.tabs, s.activeTabId);
    if (next !== last) writeRaw('file-tabs', (last = next));
  });
  const stopOpen = useApp.subscribe((s) => {
    if (lastOpen === null || s.filePanelOpen === lastOpen) return;
    lastOpen = s.filePanelOpen;
    writeRaw('filepanel-open', s.filePanelOpen ? '1' : '0');
  });
  const open = readRaw('filepanel-open') === '1';
  void reopen(readStoredTabs(readRaw('file-tabs')), useApp.getState().workspaces)
    .catch((e) => console.error('restore file tabs failed:', e))
    .finally(() => {
      if (!live) return;
      // Opening a tab opens the panel; it shows as it was left.
      useApp.getState().set('filePanelOpen', open);
      lastOpen = open;
      const f = useFileTabs.getState();
      last = serializeTabs(f.tabs, f.activeTabId);
      writeRaw('file-tabs', last);
    });
  return () => {
    live = false;
    stopTabs();
    stopOpen();
  };
}
