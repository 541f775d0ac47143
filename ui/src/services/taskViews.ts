// Per-task view state that the window-wide handlers feed: run state, conversation rows, the
// interruption and TUI holds, background tasks and schedules. The conversation view reads it;
// the reducer here keeps only what the frame's rules look at (the last rows, the turn's end),
// and the conversation feature is free to keep richer rows of its own beside these.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import type { DisplayEvent } from './types';

export type RunState = 'idle' | 'running' | 'waiting';

export interface Row {
  kind: 'user' | 'assistant' | 'note' | 'tool' | 'error';
  text: string;
  scheduled?: boolean;
}

export interface TuiHold {
  terminalId: string | null;
  state: string;
  permissionDegraded: boolean;
}

export interface BgTask {
  taskId: number;
  bgTaskId: string;
  toolUseId?: string;
  kind?: string;
  class?: string;
  description?: string;
  status: string;
  port?: number | null;
  summary?: string | null;
  outputFile?: string | null;
  name?: string | null;
}

export interface TaskView {
  rows: Row[];
  runState: RunState;
  interrupting: boolean;
  compacted: boolean;
  /** The slash command that began the current turn ("compact" for "/compact"), if any. */
  turnCommand: string | null;
  tui: TuiHold | null;
  /** Raised when the view should load its history again (after a TUI session ended). */
  historyTick: number;
}

export interface TaskViewsState {
  views: Record<number, TaskView>;
  /** Background tasks per task id; finished ones are kept until the agent's next turn. */
  bgTasks: Record<number, BgTask[]>;
  schedules: Record<number, unknown[]>;
  allSchedules: unknown[] | null;
}

export const emptyView = (): TaskView => ({
  rows: [],
  runState: 'idle',
  interrupting: false,
  compacted: false,
  turnCommand: null,
  tui: null,
  historyTick: 0,
});

export type TaskViewsStore = StoreApi<TaskViewsState>;

export function createTaskViews(): TaskViewsStore {
  return createStore<TaskViewsState>()(() => ({ views: {}, bgTasks: {}, schedules: {}, allSchedules: null }));
}

export const taskViews = createTaskViews();
export const useTaskViews = <T,>(sel: (s: TaskViewsState) => T): T => useStore(taskViews, sel);

export function viewOf(store: TaskViewsStore, taskId: number): TaskView {
  return store.getState().views[taskId] ?? emptyView();
}

export function patchView(store: TaskViewsStore, taskId: number, f: (v: TaskView) => Partial<TaskView>): void {
  store.setState((s) => {
    const v = s.views[taskId] ?? emptyView();
    return { views: { ...s.views, [taskId]: { ...v, ...f(v) } } };
  });
}

export function setRunState(store: TaskViewsStore, taskId: number, runState: RunState): void {
  if (viewOf(store, taskId).runState === runState) return;
  patchView(store, taskId, () => ({ runState }));
}

/** Run states of every known task, as the router's listening rule takes them. */
export function runStates(store: TaskViewsStore): Record<number, string> {
  const out: Record<number, string> = {};
  for (const [id, v] of Object.entries(store.getState().views)) out[Number(id)] = v.runState;
  return out;
}

/** Count of background tasks still running, per task. */
export function runningBgCounts(store: TaskViewsStore): Record<number, number> {
  const out: Record<number, number> = {};
  for (const [id, list] of Object.entries(store.getState().bgTasks)) out[Number(id)] = list.filter((b) => b.status === 'running').length;
  return out;
}

/** Starts a user turn: the row, the running mark and the command the turn began with. */
export function startUserTurn(store: TaskViewsStore, taskId: number, text: string, opts: { scheduled?: boolean } = {}): void {
  const m = /^\/(\S+)/.exec(text.trim());
  patchView(store, taskId, (v) => ({
    rows: [...v.rows, { kind: 'user', text, scheduled: opts.scheduled || undefined }],
    runState: 'running',
    turnCommand: m ? m[1]! : null,
    compacted: false,
  }));
}

/** Applies one background-task record: the same id replaces, a new id is appended. */
export function applyBgTask(store: TaskViewsStore, ev: BgTask): void {
  if (typeof ev?.taskId !== 'number' || typeof ev.bgTaskId !== 'string') return;
  store.setState((s) => {
    const list = s.bgTasks[ev.taskId] ?? [];
    const i = list.findIndex((b) => b.bgTaskId === ev.bgTaskId);
    const next = i < 0 ? [...list, ev] : list.map((b, j) => (j === i ? ev : b));
    return { bgTasks: { ...s.bgTasks, [ev.taskId]: next } };
  });
}

export function textOf(content: unknown): string {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((c) => (typeof c === 'string' ? c : typeof c === 'object' && c !== null && typeof (c as { text?: unknown }).text === 'string' ? (c as { text: string }).text : ''))
      .join('');
  }
  return '';
}

/**
 * The task view's event reducer, in the part the frame relies on: assistant text rows, notes,
 * waiting for the user, and the end of a turn with its error.
 */
export function reduceEvent(store: TaskViewsStore, taskId: number, ev: DisplayEvent): void {
  const topLevel = !ev.parentToolUseId;
  switch (ev.kind) {
    case 'assistant_text':
      if (!topLevel) return;
      patchView(store, taskId, (v) => ({ rows: [...v.rows, { kind: 'assistant', text: String(ev.text ?? '') }] }));
      return;
    case 'assistant_delta':
      if (!topLevel) return;
      patchView(store, taskId, (v) => {
        const last = v.rows[v.rows.length - 1];
        const delta = String(ev.text ?? ev.delta ?? '');
        if (last && last.kind === 'assistant') return { rows: [...v.rows.slice(0, -1), { ...last, text: last.text + delta }] };
        return { rows: [...v.rows, { kind: 'assistant', text: delta }] };
      });
      return;
    case 'system_note':
      patchView(store, taskId, (v) => ({ rows: [...v.rows, { kind: 'note', text: String(ev.text ?? ev.message ?? '') }] }));
      return;
    case 'tool_use':
      if (!topLevel) return;
      patchView(store, taskId, (v) => ({ rows: [...v.rows, { kind: 'tool', text: String(ev.name ?? '') }] }));
      return;
    case 'permission_request':
    case 'ask_user_question':
      setRunState(store, taskId, 'waiting');
      return;
    case 'result': {
      const isError = ev.is_error === true || (typeof ev.subtype === 'string' && ev.subtype.startsWith('error'));
      patchView(store, taskId, (v) => ({
        rows: isError ? [...v.rows, { kind: 'error', text: textOf(ev.result ?? ev.text ?? ev.content) || 'error' }] : v.rows,
        runState: 'idle',
        interrupting: false,
      }));
      return;
    }
    default:
      return;
  }
}
