// The chat feature's state: one conversation per task that the window has opened, and one
// composer per task or draft pane. A task's conversation, once opened, keeps listening to the
// task's events (the backend pushes every event to every page, so a listener costs no traffic);
// events are applied in batches, one state update per animation frame, so a fast stream does not
// re-render the view for every fragment.
import { create } from 'zustand';
import { onReconnect, onTaskEvent, subscribe } from '../../services/api';
import { taskViews, viewOf, patchView, runningBgCounts, setRunState } from '../../services/taskViews';
import { acceptEvent } from '../../services/eventRules';
import { t } from '../../i18n';
import { chatApi } from './api';
import { emptyConversation, nextUserOrdinal, type Conversation } from './model';
import * as Red from './reducer';
import { fromDisplaySegments, insertAtCaret, isBlank, newSegmentId, normalize, shortLabel, textSegment, type ComposerSegment, type DisplaySegment } from './segments';

export type LoadState = 'idle' | 'loading' | 'loaded' | 'failed';

export interface ChatState {
  convs: Record<number, Conversation>;
  load: Record<number, LoadState>;
  loadError: Record<number, string>;
  /** Composer contents by key: `task:<id>` or `draft:<paneId>`. */
  composers: Record<string, ComposerSegment[]>;
}

export const useChat = create<ChatState>(() => ({ convs: {}, load: {}, loadError: {}, composers: {} }));

export const taskKey = (taskId: number) => `task:${taskId}`;
export const draftKey = (paneId: string) => `draft:${paneId}`;

export function convOf(taskId: number): Conversation {
  return useChat.getState().convs[taskId] ?? emptyConversation();
}

export function setConv(taskId: number, f: (c: Conversation) => Conversation): void {
  useChat.setState((s) => {
    const before = s.convs[taskId] ?? emptyConversation();
    const after = f(before);
    return after === before ? s : { convs: { ...s.convs, [taskId]: after } };
  });
}

// Composer contents.

// An untouched composer answers the same empty list every time, so its text box keeps its identity.
const blankComposers = new Map<string, ComposerSegment[]>();

export function composerOf(key: string): ComposerSegment[] {
  const held = useChat.getState().composers[key];
  if (held) return held;
  let blank = blankComposers.get(key);
  if (!blank) blankComposers.set(key, (blank = [textSegment('')]));
  return blank;
}

export function setComposer(key: string, segs: ComposerSegment[]): void {
  useChat.setState((s) => ({ composers: { ...s.composers, [key]: segs } }));
}

/** The five values the in-app browser's element picker reports for a picked element. */
export interface PickedElement {
  url: string;
  title: string;
  tag: string;
  text: string;
  block: string;
}

/** Puts a picked web page element at the end of a composer, with a text box after it to type on. */
export function attachWebElement(key: string, el: PickedElement): void {
  const chip: ComposerSegment = { id: newSegmentId(), kind: 'web_element', url: el.url, title: el.title, tag: el.tag, text: el.text, block: el.block };
  setComposer(key, insertAtCaret(composerOf(key), null, [chip]));
}

// Events.

const translate: Red.Translate = (k, p) => t(k, p);
const queues = new Map<number, Red.Ev[]>();
let flushScheduled = false;

const nextFrame = (f: () => void): void => {
  if (typeof requestAnimationFrame === 'function' && typeof document !== 'undefined' && document.visibilityState === 'visible') {
    requestAnimationFrame(() => f());
  } else {
    setTimeout(f, 16);
  }
};

/**
 * How many events one animation frame applies, over all tasks. Each frame renders what its
 * events added, so a burst that arrived while the page was busy is spread over the next
 * frames instead of making one long frame (which would let the next burst grow larger
 * still). The share follows the time the last full frame took, from its callback until the
 * page had styled, laid out and painted what it added (more than half of a frame's time is
 * there, and it grows with the machine's load as the script does): halved above
 * FRAME_SLOW_MS, grown by half below FRAME_FAST_MS. A page's first turn starts at the
 * floor: its first rows cost the most (the first tool card, the first styles of each kind).
 */
export const FRAME_EVENTS = { start: 12, min: 12, max: 400 };
const FRAME_SLOW_MS = 32;
const FRAME_FAST_MS = 16;

// A message posted in the frame's callback is taken once the frame has been rendered; the
// callbacks run in the order they were handed over (tests wait behind the share's own).
let afterFrameChannel: MessageChannel | null = null;
const afterFrameQueue: Array<() => void> = [];
export function afterFrame(f: () => void): void {
  if (typeof MessageChannel !== 'function') {
    setTimeout(f, 0);
    return;
  }
  if (!afterFrameChannel) {
    afterFrameChannel = new MessageChannel();
    afterFrameChannel.port1.onmessage = () => afterFrameQueue.shift()?.();
  }
  afterFrameQueue.push(f);
  afterFrameChannel.port2.postMessage(null);
}
let perFrame = FRAME_EVENTS.start;

/** The share of the next frame (tests look at it). */
export function eventsPerFrame(): number {
  return perFrame;
}

/** Applies up to `limit` queued events, oldest first per task; answers how many. */
function applyQueued(limit: number): number {
  if (queues.size === 0) return 0;
  const batches: Array<[number, Red.Ev[]]> = [];
  let left = limit;
  for (const [taskId, q] of queues) {
    if (left <= 0) break;
    const take = q.length <= left ? q.splice(0) : q.splice(0, left);
    left -= take.length;
    batches.push([taskId, take]);
    if (q.length === 0) queues.delete(taskId);
  }
  const now = Date.now();
  useChat.setState((s) => {
    const convs = { ...s.convs };
    for (const [taskId, evs] of batches) convs[taskId] = Red.applyEvents(convs[taskId] ?? emptyConversation(), evs, { t: translate, now });
    return { convs };
  });
  return limit - left;
}

function scheduleFlush(): void {
  if (flushScheduled) return;
  flushScheduled = true;
  nextFrame(flushFrame);
}

/** One frame's share of the queued events, in arrival order; the rest wait for the next frame. */
function flushFrame(): void {
  flushScheduled = false;
  const started = performance.now();
  const limit = perFrame;
  const applied = applyQueued(limit);
  if (applied > 0) afterFrame(() => adaptFrameShare(performance.now() - started, applied === limit));
  if (queues.size > 0) scheduleFlush();
}

/** The next frame's share after a frame that took `ms` (and used its whole share when `full`). */
export function adaptFrameShare(ms: number, full: boolean): void {
  if (ms > FRAME_SLOW_MS) perFrame = Math.max(FRAME_EVENTS.min, Math.floor(perFrame / 2));
  else if (full && ms < FRAME_FAST_MS) perFrame = Math.min(FRAME_EVENTS.max, Math.ceil(perFrame * 1.5));
}

/** Applies every queued event now (before anything that reads the conversation as a whole). */
export function flushEvents(): void {
  applyQueued(Infinity);
}

// What happened to a task's prompts while a listing of them was on its way: the list was made
// before these events, so they win over it.
interface PromptWatch {
  settled: Set<string>;
  arrived: Set<string>;
  ended: boolean;
}
const promptWatches = new Map<number, Set<PromptWatch>>();

function notePromptEvent(taskId: number, ev: Red.Ev): void {
  const watches = promptWatches.get(taskId);
  if (!watches) return;
  const id = typeof ev.request_id === 'string' ? ev.request_id : '';
  for (const w of watches) {
    if (ev.kind === 'interaction_resolved') w.settled.add(id);
    else if (ev.kind === 'permission_request' || ev.kind === 'ask_user_question') w.arrived.add(id);
    else if (ev.kind === 'result') w.ended = true;
  }
}

/**
 * Asks the backend what the task's agent waits on and shows those cards: a page that was not
 * there when a prompt came (a reload, a second window, a lost connection) would otherwise
 * never learn of it.
 */
export async function restorePending(taskId: number): Promise<void> {
  const watch: PromptWatch = { settled: new Set(), arrived: new Set(), ended: false };
  let watches = promptWatches.get(taskId);
  if (!watches) promptWatches.set(taskId, (watches = new Set()));
  watches.add(watch);
  try {
    const listed = await chatApi.pendingInteractions(taskId);
    const events = (Array.isArray(listed) ? listed : []).filter(
      (e): e is Red.Ev => typeof e === 'object' && e !== null && !watch.settled.has(String((e as Red.Ev).request_id)),
    );
    flushEvents();
    setConv(taskId, (c) => Red.restorePending(c, watch.ended ? [] : events, watch.arrived, Date.now()));
    if (convOf(taskId).pending.length > 0 && viewOf(taskViews, taskId).runState === 'running') setRunState(taskViews, taskId, 'waiting');
  } catch (e) {
    console.info('list_pending_interactions:', e);
  } finally {
    watches.delete(watch);
    if (watches.size === 0) promptWatches.delete(taskId);
  }
}

/** One event of a task, as the window's listener hands it over. */
export function receiveEvent(taskId: number, ev: Red.Ev): void {
  if (!ev || typeof ev.kind !== 'string') return;
  notePromptEvent(taskId, ev);
  const view = viewOf(taskViews, taskId);
  const bg = runningBgCounts(taskViews)[taskId] ?? 0;
  if (!acceptEvent(ev.kind, view.runState, bg)) return;
  if (ev.kind === 'user_send_canceled') {
    flushEvents();
    withdrawToComposer(taskId, typeof ev.ord === 'number' ? ev.ord : -1);
    return;
  }
  let q = queues.get(taskId);
  if (!q) queues.set(taskId, (q = []));
  // While the user's interrupt is under way, a prompt closed without an answer went with it.
  q.push(ev.kind === 'interaction_resolved' && stopping.has(taskId) ? { ...ev, byInterrupt: true } : ev);
  // The CLI confirmed the stop: the turn ends marked as stopped, as it reads after a reload.
  if (ev.kind === 'result' && stopping.delete(taskId)) q.push({ kind: 'system_note', text: t('systemNote.interrupted') });
  scheduleFlush();
}

/** Takes a turn back out of the chat; its segments return to the composer when that is empty. */
export function withdrawToComposer(taskId: number, ordinal: number): void {
  const { conv, segments, text } = Red.withdrawTurn(convOf(taskId), ordinal);
  if (segments === null) return;
  setConv(taskId, () => conv);
  const key = taskKey(taskId);
  if (isBlank(composerOf(key))) setComposer(key, normalize(segments.length > 0 ? segments : text ? [textSegment(text)] : []));
}

// Listening and loading.

const listeners = new Map<number, () => void>();

function listen(taskId: number): void {
  if (listeners.has(taskId)) return;
  let disposed = false;
  let unsub: (() => void) | null = null;
  listeners.set(taskId, () => {
    disposed = true;
    unsub?.();
  });
  onTaskEvent(taskId, (ev) => receiveEvent(taskId, ev as Red.Ev)).then(
    (u) => (disposed ? u() : (unsub = u)),
    (e) => console.error('onTaskEvent failed:', e),
  );
}

/** Starts listening and loads the history the first time a task is opened in this page. */
export function openTask(taskId: number): void {
  listen(taskId);
  startGlobalListeners();
  const st = useChat.getState().load[taskId];
  if (st === 'loading' || st === 'loaded') return;
  void loadHistory(taskId);
}

/** Reads the conversation from the agent's own records again. */
export async function loadHistory(taskId: number): Promise<void> {
  useChat.setState((s) => ({ load: { ...s.load, [taskId]: 'loading' } }));
  try {
    const entries = await chatApi.loadHistory(taskId);
    const read = Red.fromHistory(entries, translate);
    flushEvents();
    // With no turn running, no card of the history is waiting for its result.
    const loaded = viewOf(taskViews, taskId).runState === 'idle' ? Red.endTools(read) : read;
    setConv(taskId, (live) => {
      // A turn that started before the answer came keeps its live rows after the loaded ones.
      const liveTurn = live.turnStart >= 0 ? live.rows.slice(live.turnStart) : [];
      const rows = [...loaded.rows, ...liveTurn.map((r) => (r.kind === 'user' ? { ...r, ordinal: nextUserOrdinal(loaded) } : r))];
      return {
        ...live,
        rows,
        nested: { ...loaded.nested, ...live.nested },
        compacted: loaded.compacted || live.compacted,
        turnStart: live.turnStart >= 0 ? loaded.rows.length : -1,
        textClosed: live.turnStart >= 0 ? live.textClosed : loaded.textClosed,
        version: live.version + 1,
      };
    });
    useChat.setState((s) => ({ load: { ...s.load, [taskId]: 'loaded' } }));
    await restorePending(taskId);
  } catch (e) {
    console.error('load_history failed:', e);
    useChat.setState((s) => ({ load: { ...s.load, [taskId]: 'failed' }, loadError: { ...s.loadError, [taskId]: String(e) } }));
  }
  chatApi.workflowRuns(taskId).then(
    (runs) => setConv(taskId, (c) => Red.mergeWorkflowRuns(c, runs)),
    (e) => console.info('reconstruct_workflow_runs:', e),
  );
  chatApi.lastUsage(taskId).then(
    (u) => {
      if (u) setConv(taskId, (c) => (c.usage ? c : { ...c, usage: u }));
    },
    (e) => console.info('task_last_usage:', e),
  );
}

// Messages the window did not compose: from a paired device, a bot, a schedule.

let globalStarted = false;

function startGlobalListeners(): void {
  if (globalStarted) return;
  globalStarted = true;
  const fromElsewhere = (taskId: unknown, segs: unknown, scheduled: boolean) => {
    if (typeof taskId !== 'number' || !useChat.getState().convs[taskId]) return;
    const display = (Array.isArray(segs) ? segs : []) as DisplaySegment[];
    const label = shortLabel(display, t('chat.imageLabel'));
    setConv(taskId, (c) => Red.startTurn(c, { text: label, segments: [textSegment(label)], now: Date.now(), scheduled }));
  };
  const log = (name: string) => (e: unknown) => console.error(`${name} failed:`, e);
  // Prompts settled or asked while the wire was down were never told to this page.
  onReconnect(() => {
    const { convs, load } = useChat.getState();
    for (const id of Object.keys(convs).map(Number)) if (load[id] === 'loaded') void restorePending(id);
  });
  subscribe<{ taskId: number; displaySegments: unknown[] }>('app/user_message', (e) => fromElsewhere(e?.taskId, e?.displaySegments, false)).catch(log('app/user_message'));
  subscribe<{ taskId: number; displaySegments: unknown[] }>('schedule/fired', (e) => fromElsewhere(e?.taskId, e?.displaySegments, true)).catch(log('schedule/fired'));
  subscribe<{ taskId: number; text: string }>('bot/user_message', (e) => {
    if (typeof e?.taskId !== 'number' || !useChat.getState().convs[e.taskId]) return;
    const text = String(e.text ?? '');
    setConv(e.taskId, (c) => Red.startTurn(c, { text, segments: [textSegment(text)], now: Date.now() }));
  }).catch(log('bot/user_message'));
}

// Interruption.

export const INTERRUPT_GRACE_MS = 8000;

// Tasks whose stop was asked and not yet confirmed; their next result is the stopped turn's end.
const stopping = new Set<number>();

/** Remembers that the user stopped the task's running turn. */
export function markStopping(taskId: number): void {
  stopping.add(taskId);
}

/** Ends an interruption that the agent never confirmed: the view goes idle by itself. */
export function finishInterrupt(taskId: number): void {
  stopping.delete(taskId);
  if (!viewOf(taskViews, taskId).interrupting) return;
  flushEvents();
  patchView(taskViews, taskId, () => ({ interrupting: false }));
  setRunState(taskViews, taskId, 'idle');
  const o = { t: translate, now: Date.now() };
  // An error result ends the turn without the compaction note a successful "/compact" would add.
  setConv(taskId, (c) => Red.applyEvents(c, [{ kind: 'result', is_error: true }, { kind: 'system_note', text: t('systemNote.interrupted') }], o));
}

export { fromDisplaySegments };
