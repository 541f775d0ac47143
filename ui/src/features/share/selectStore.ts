// The one share selection of the window, and the chat rows read as a transcript.
import { create } from 'zustand';
import type { Row } from '../chat/model';
import { enterShareSelect, setShareWithTools, toggleShareAll, toggleShareUnit, type ShareSelect, type TranscriptItem } from './model';

export function itemsOfRows(rows: Row[]): TranscriptItem[] {
  return rows.map((r): TranscriptItem => {
    switch (r.kind) {
      case 'user':
        return { role: 'user', text: r.text };
      case 'assistant':
        return { role: 'assistant', text: r.text };
      case 'tool':
        return { role: 'tool_call', card: { name: r.name, input: r.input, result: r.result, isError: r.isError || r.status === 'error', running: r.status === 'running' } };
      case 'ask':
        return { role: 'tool_ask', text: r.text };
      default:
        return { role: 'other' };
    }
  });
}

interface SelectState {
  select: ShareSelect | null;
  enter(taskId: number, items: TranscriptItem[]): void;
  toggle(key: string): void;
  toggleAll(items: TranscriptItem[]): void;
  setWithTools(items: TranscriptItem[], on: boolean): void;
  setDays(days: 1 | 3 | 7): void;
  setWithPassword(on: boolean): void;
  exit(taskId?: number): void;
}

export const useShareSelect = create<SelectState>((set) => ({
  select: null,
  enter: (taskId, items) => set({ select: enterShareSelect(taskId, items) }),
  toggle: (key) => set((s) => (s.select ? { select: toggleShareUnit(s.select, key) } : s)),
  toggleAll: (items) => set((s) => (s.select ? { select: toggleShareAll(s.select, items) } : s)),
  setWithTools: (items, on) => set((s) => (s.select ? { select: setShareWithTools(s.select, items, on) } : s)),
  setDays: (days) => set((s) => (s.select ? { select: { ...s.select, expiresInDays: days } } : s)),
  setWithPassword: (on) => set((s) => (s.select ? { select: { ...s.select, withPassword: on } } : s)),
  // With a task id: only that task's selection ends (its pane moved on or closed).
  exit: (taskId) => set((s) => (taskId === undefined || s.select?.taskId === taskId ? { select: null } : s)),
}));

/** Row index → the selection key whose check box stands at that row. */
export function checkboxKeys(items: TranscriptItem[], keys: string[]): Map<number, string> {
  const out = new Map<number, string>();
  const wanted = new Set(keys);
  let turn = -1;
  let assistantPlaced = false;
  items.forEach((it, i) => {
    if (it.role === 'user') {
      turn = i;
      assistantPlaced = false;
      if (wanted.has(`u${i}`)) out.set(i, `u${i}`);
      return;
    }
    if (turn < 0 || assistantPlaced || !wanted.has(`a${turn}`)) return;
    if (it.role === 'assistant' || it.role === 'tool_call' || it.role === 'tool_ask') {
      out.set(i, `a${turn}`);
      assistantPlaced = true;
    }
  });
  return out;
}
