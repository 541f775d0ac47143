// A request to show one message of a task's conversation: deep search names it by its chat
// index (its position among the task's top-level history lines) and its role. The
// conversation view takes the request once the rows it names are there.
import { create } from 'zustand';
import type { Row } from './model';
import { loadHistory, useChat } from './store';

export interface JumpTarget {
  taskId: number;
  chatIndex: number;
  role: string;
}

export const useJump = create<{ target: JumpTarget | null }>(() => ({ target: null }));

export function requestJump(target: JumpTarget): void {
  useJump.setState({ target });
  // Rows built from live events carry no chat index; the history read from disk does.
  const s = useChat.getState();
  const conv = s.convs[target.taskId];
  if (s.load[target.taskId] === 'loaded' && conv && !conv.rows.some((r) => chatIndexOf(r) !== undefined)) void loadHistory(target.taskId);
}

export function clearJump(): void {
  useJump.setState({ target: null });
}

function chatIndexOf(r: Row): number | undefined {
  return r.kind === 'user' || r.kind === 'assistant' || r.kind === 'thinking' ? r.chatIndex : undefined;
}

/** The main-list row a jump lands on, or -1 while no row has that chat index. */
export function jumpRowIndex(rows: readonly Row[], chatIndex: number, role: string): number {
  let fallback = -1;
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i]!;
    if (chatIndexOf(r) !== chatIndex) continue;
    if (r.kind === role) return i;
    if (fallback < 0) fallback = i;
  }
  return fallback;
}
