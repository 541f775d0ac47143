// The panel's tabs per workspace: a pending id until the shell is spawned, then the
// backend's terminal id; the display name counts up per workspace and never goes back.
import { create } from 'zustand';

export interface TerminalTab {
  id: string;
  wsId: number;
  cwd: string;
  shellLabel: string;
  displayName: string;
  seq: number;
  status: { kind: 'running' };
  createdAtMs: number;
}

interface TabsState {
  tabs: Record<number, TerminalTab[]>;
  active: Record<number, string>;
  seq: Record<number, number>;
  /** The shown tab's shell should take the keyboard as soon as it can (see focus.ts). */
  focusWanted: boolean;
  /** Counts the panel's openings: each one starts a shell for a workspace that has none. */
  opens: number;
  add(wsId: number, wsName: string, cwd: string): string;
  spawned(pendingId: string, wsId: number, id: string, shellLabel: string): void;
  remove(wsId: number, id: string): void;
  removeAll(wsId: number): TerminalTab[];
  setActive(wsId: number, id: string): void;
}

export const useTerminalTabs = create<TabsState>((set, get) => ({
  tabs: {},
  active: {},
  seq: {},
  focusWanted: false,
  opens: 0,
  add(wsId, wsName, cwd) {
    const seq = (get().seq[wsId] ?? 0) + 1;
    const id = `pending-${crypto.randomUUID()}`;
    const tab: TerminalTab = {
      id,
      wsId,
      cwd,
      shellLabel: '—',
      displayName: `${wsName} ${seq}`,
      seq,
      status: { kind: 'running' },
      createdAtMs: Date.now(),
    };
    set((s) => ({
      tabs: { ...s.tabs, [wsId]: [...(s.tabs[wsId] ?? []), tab] },
      active: { ...s.active, [wsId]: id },
      seq: { ...s.seq, [wsId]: seq },
    }));
    return id;
  },
  spawned(pendingId, wsId, id, shellLabel) {
    set((s) => ({
      tabs: { ...s.tabs, [wsId]: (s.tabs[wsId] ?? []).map((t) => (t.id === pendingId ? { ...t, id, shellLabel } : t)) },
      active: s.active[wsId] === pendingId ? { ...s.active, [wsId]: id } : s.active,
    }));
  },
  remove(wsId, id) {
    set((s) => {
      const left = (s.tabs[wsId] ?? []).filter((t) => t.id !== id);
      const active = s.active[wsId] === id ? (left[left.length - 1]?.id ?? '') : (s.active[wsId] ?? '');
      return { tabs: { ...s.tabs, [wsId]: left }, active: { ...s.active, [wsId]: active } };
    });
  },
  removeAll(wsId) {
    const gone = get().tabs[wsId] ?? [];
    set((s) => ({ tabs: { ...s.tabs, [wsId]: [] }, active: { ...s.active, [wsId]: '' } }));
    return gone;
  },
  setActive(wsId, id) {
    set((s) => ({ active: { ...s.active, [wsId]: id } }));
  },
}));
