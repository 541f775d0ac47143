// The task event router: which tasks' display events the window listens to, and what becomes
// of each event (the interruption's end, automatic compaction, the conversation reducer, the
// worktree follow). Everything it touches outside itself comes in through `RouterDeps`, so the
// tests drive it with a fake wire and a fake backend.
import type { DisplayEvent, Task } from './types';
import type { Unsubscribe } from './api';
import { t } from '../i18n';
import * as R from './eventRules';
import {
  reduceEvent,
  patchView,
  runStates,
  runningBgCounts,
  setRunState,
  textOf,
  viewOf,
  type TaskViewsStore,
} from './taskViews';

const compactNote = () => t('events.autoCompactNote');
const compactedNote = () => t('events.compactedNote');

export interface RouterDeps {
  views: TaskViewsStore;
  subscribe(taskId: number, handler: (ev: DisplayEvent) => void): Promise<Unsubscribe>;
  sendMessage(taskId: number, parts: unknown[], displaySegments: unknown[], userOrdinal: number | null): Promise<unknown>;
  worktreeList(workspaceId: number): Promise<R.WorktreeEntry[]>;
  setTaskWorktree(taskId: number, worktreePath: string | null): Promise<Task>;
  /** How the task's session moves with its folder, when its family's session lives there. */
  sessionMover(task: Task): ((taskId: number, newDir: string) => Promise<Task>) | undefined;
  findTask(taskId: number): Task | undefined;
  allTasks(): Task[];
  upsertTask(task: Task): void;
  autoCompactEnabled(): boolean;
  followedToast(target: string): void;
  followFailedToast(error: string): void;
  requestAttention(): void;
  /** The agent waits for the user's answer in this task (a permission or a question). */
  needsUser?(taskId: number): void;
  log(label: string, e: unknown): void;
}

interface CompactState {
  phase: R.CompactPhase;
  overflowPending: boolean;
}

type PendingTool = { kind: 'enter' } | { kind: 'bash'; command: string };

export class TaskEventRouter {
  private subscribed = new Map<number, Unsubscribe>();
  private inProgress = new Set<number>();
  private wanted = new Set<number>();
  private compact = new Map<number, CompactState>();
  private pendingTools = new Map<number, Map<string, PendingTool>>();
  /** OpenCode moves its session only after the turn's result; the path waits here until then. */
  private deferredFollow = new Map<number, string>();

  constructor(private readonly d: RouterDeps) {}

  // Subscriptions.

  /** Recomputes the set of tasks to listen to and adds or drops subscriptions. */
  sync(): void {
    this.wanted = R.tasksToListen(runStates(this.d.views), runningBgCounts(this.d.views));
    const { add, remove } = R.diffSubscriptions(this.wanted, new Set(this.subscribed.keys()), this.inProgress);
    for (const id of remove) {
      this.subscribed.get(id)?.();
      this.subscribed.delete(id);
    }
    for (const id of add) this.subscribeTask(id);
  }

  private subscribeTask(taskId: number): void {
    this.inProgress.add(taskId);
    this.d.subscribe(taskId, (ev) => this.handle(taskId, ev)).then(
      (unsub) => {
        this.inProgress.delete(taskId);
        // The task left the set while the subscription was on its way.
        if (!this.wanted.has(taskId)) unsub();
        else this.subscribed.set(taskId, unsub);
      },
      (e) => {
        this.inProgress.delete(taskId);
        this.d.log('onTaskEvent', e);
      },
    );
  }

  isSubscribed(taskId: number): boolean {
    return this.subscribed.has(taskId);
  }

  dispose(): void {
    for (const u of this.subscribed.values()) u();
    this.subscribed.clear();
    this.wanted.clear();
  }

  // Compaction state, read by the status handler.

  phaseOf(taskId: number): R.CompactPhase {
    return this.compact.get(taskId)?.phase ?? 'idle';
  }

  private compactState(taskId: number): CompactState {
    let c = this.compact.get(taskId);
    if (!c) {
      c = { phase: 'idle', overflowPending: false };
      this.compact.set(taskId, c);
    }
    return c;
  }

  // Events.

  handle(taskId: number, ev: DisplayEvent): void {
    if (!ev || typeof ev.kind !== 'string') return;
    const view = viewOf(this.d.views, taskId);
    const bg = runningBgCounts(this.d.views)[taskId] ?? 0;
    if (!R.acceptEvent(ev.kind, view.runState, bg)) return;

    if (ev.kind === 'result' && view.interrupting) {
      this.compact.delete(taskId);
      reduceEvent(this.d.views, taskId, ev);
      this.afterResult(taskId, ev);
      return;
    }
    if (ev.kind === 'result' && this.consumedByCompaction(taskId, ev)) return;

    reduceEvent(this.d.views, taskId, ev);
    if (ev.kind === 'permission_request' || ev.kind === 'ask_user_question') {
      this.d.requestAttention();
      this.d.needsUser?.(taskId);
    }
    this.watchOverflow(taskId, ev);
    this.watchWorktree(taskId, ev);
    if (ev.kind === 'result') this.afterResult(taskId, ev);
  }

  /** After a turn ended: the compacted note, and an OpenCode follow that waited for it. */
  private afterResult(taskId: number, ev: DisplayEvent): void {
    const isError = R.isResultError(ev);
    const v = viewOf(this.d.views, taskId);
    if (!isError && v.turnCommand === 'compact') {
      const last = v.rows[v.rows.length - 1];
      const rows = last && last.kind === 'note' && last.text === compactedNote() ? v.rows : [...v.rows, { kind: 'note' as const, text: compactedNote() }];
      patchView(this.d.views, taskId, () => ({ rows, compacted: true, turnCommand: null }));
    }
    const deferred = this.deferredFollow.get(taskId);
    if (deferred !== undefined) {
      this.deferredFollow.delete(taskId);
      void this.follow(taskId, deferred);
    }
  }

  // Automatic compaction.

  private watchOverflow(taskId: number, ev: DisplayEvent): void {
    if (ev.kind !== 'assistant_text' || ev.parentToolUseId) return;
    const rows = viewOf(this.d.views, taskId).rows;
    const last = rows[rows.length - 1];
    if (last && last.kind === 'assistant' && R.isOverflowText(last.text)) this.compactState(taskId).overflowPending = true;
  }

  private consumedByCompaction(taskId: number, ev: DisplayEvent): boolean {
    const c = this.compactState(taskId);
    const action = R.compactDecision(c.phase, this.d.autoCompactEnabled(), R.isResultError(ev), c.overflowPending);
    c.phase = R.nextPhase(action, c.phase);
    switch (action.kind) {
      case 'startRecovery': {
        c.overflowPending = false;
        patchView(this.d.views, taskId, (v) => {
          const last = v.rows[v.rows.length - 1];
          const note = { kind: 'note' as const, text: compactNote() };
          return { rows: last && last.kind === 'assistant' ? [...v.rows.slice(0, -1), note] : [...v.rows, note] };
        });
        this.silentSend(taskId, R.COMPACT_COMMAND);
        return true;
      }
      case 'continue':
        this.silentSend(taskId, R.CONTINUE_TEXT);
        return true;
      case 'finish':
      case 'giveUp':
        c.overflowPending = false;
        return false; // the result ends the turn as usual
      default:
        c.overflowPending = false;
        return false;
    }
  }

  private silentSend(taskId: number, text: string): void {
    setRunState(this.d.views, taskId, 'running');
    this.sync();
    this.d.sendMessage(taskId, [{ kind: 'text', text }], [], null).catch((e) => this.d.log('auto-compact silentSend', e));
  }

  // Worktree follow.

  private watchWorktree(taskId: number, ev: DisplayEvent): void {
    if (ev.kind === 'tool_use' && !ev.parentToolUseId) {
      if (ev.name === 'ExitWorktree') {
        if (this.d.findTask(taskId)?.worktree_path) this.detach(taskId);
        return;
      }
      if (R.isWorktreeEnterTool(ev) && typeof ev.tool_use_id === 'string') {
        const pending: PendingTool = ev.name === 'EnterWorktree' ? { kind: 'enter' } : { kind: 'bash', command: String(ev.input?.command ?? '') };
        let m = this.pendingTools.get(taskId);
        if (!m) this.pendingTools.set(taskId, (m = new Map()));
        m.set(ev.tool_use_id, pending);
      }
      return;
    }
    if (ev.kind !== 'tool_result' || typeof ev.tool_use_id !== 'string') return;
    const m = this.pendingTools.get(taskId);
    const pending = m?.get(ev.tool_use_id);
    if (!pending) return;
    m!.delete(ev.tool_use_id);
    if (ev.is_error) return;
    const entered = pending.kind === 'enter' ? R.worktreePathFromEnterResult(textOf(ev.content)) : R.worktreePathFromCommand(pending.command);
    if (!entered) return;
    const task = this.d.findTask(taskId);
    if (task && this.d.sessionMover(task)) this.deferredFollow.set(taskId, entered);
    else void this.follow(taskId, entered);
  }

  async follow(taskId: number, entered: string): Promise<void> {
    const task = this.d.findTask(taskId);
    if (!task) return;
    try {
      const list = await this.d.worktreeList(task.workspace_id);
      const used = this.d
        .allTasks()
        .filter((x) => x.id !== taskId && x.worktree_path)
        .map((x) => x.worktree_path as string);
      const target = R.chooseWorktreeTarget(entered, list, used);
      if (!target) return;
      const move = this.d.sessionMover(task);
      const updated = move ? await move(taskId, target.path) : await this.d.setTaskWorktree(taskId, target.path);
      this.d.upsertTask(updated);
      this.d.followedToast(target.branch || target.path);
    } catch (e) {
      this.d.followFailedToast(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
    }
  }

  private detach(taskId: number): void {
    this.d.setTaskWorktree(taskId, null).then(
      (t) => this.d.upsertTask(t),
      (e) => this.d.log('ExitWorktree set_task_worktree', e),
    );
  }
}
