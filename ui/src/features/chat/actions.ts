// What the chat view's buttons do: send, stop or interrupt, answer prompts, fork, edit and
// resend, change the task's settings. Failures are reported the way each action promises
// (a console line for the fire-and-forget answers, a toast for the user's own actions).
import { errorText, rawErrorText } from '../../services/api';
import { useApp } from '../../services/store';
import { useWindowData } from '../../services/windowData';
import { taskViews, viewOf, patchView } from '../../services/taskViews';
import { handleUserMessage, refreshDetectedClis, router } from '../../services/globalEvents';
import { cliNotFound } from '../../services/backendTexts';
import { loadTasks } from '../../services/actions';
import { toast } from '../../services/toasts';
import { allFamilies, familyOf, firstFamily } from '../../services/families';
import type { Task } from '../../services/types';
import { t } from '../../i18n';
import { chatApi } from './api';
import { nextUserOrdinal, type Pending } from './model';
import * as Red from './reducer';
import { composerOf, convOf, draftKey, finishInterrupt, INTERRUPT_GRACE_MS, markStopping, setComposer, setConv, taskKey, withdrawToComposer } from './store';
import { isBlank, normalize, summaryText, textSegment, toDisplaySegments, toParts, type ComposerSegment } from './segments';

// The words the agent receives when the user sends a plan back; the agent's prompt, not a label.
const REPLAN_MESSAGE = '继续规划';

const logFailure = (label: string) => (e: unknown) => console.error(`${label}`, e);

/** Resolves in a task of its own, queued behind what the page already has to do. */
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/** What the stop button does: take an unanswered message back, or ask the agent to stop. */
export function stopChoice(runState: string, rowsSinceTurnStart: number): 'stop' | 'interrupt' {
  return runState !== 'waiting' && rowsSinceTurnStart <= 1 ? 'stop' : 'interrupt';
}

export function messageTexts(segs: readonly ComposerSegment[]) {
  return {
    parts: toParts(segs),
    displaySegments: toDisplaySegments(segs),
    text: summaryText(segs, t('chat.imageLabel'), t('chat.webLabel')),
  };
}

/**
 * Begins a user turn in the view and sends it. `ordinal` is given when an edit resends.
 * `shownFirst` puts the message on screen, then lets the page run the task that rendered it
 * before the run state and the send follow in one of their own (a chat just opened for the
 * task costs a task of its own to render).
 */
export async function sendSegments(taskId: number, segs: ComposerSegment[], ordinal?: number, shownFirst = false): Promise<boolean> {
  if (isBlank(segs)) return false;
  const { parts, displaySegments, text } = messageTexts(segs);
  const userOrdinal = ordinal ?? nextUserOrdinal(convOf(taskId));
  setConv(taskId, (c) => Red.startTurn(c, { text, segments: segs, now: Date.now() }));
  if (shownFirst) await nextTask();
  handleUserMessage(taskId, text);
  try {
    await chatApi.sendMessage(taskId, parts, displaySegments, userOrdinal);
    // The agent took the turn, so its CLI was found: a picker that marks it missing (a path
    // set since, an install by hand) asks again.
    const family = useApp.getState().findTask(taskId)?.cli_kind;
    if (family && useWindowData.getState().detectedClis[String(family)]?.found === false) void refreshDetectedClis();
    return true;
  } catch (e) {
    console.error('send_message failed:', e);
    // A CLI that was not found is told as such (the conversation makes its own row of it from
    // the backend's text), and the pickers learn it is missing.
    const raw = rawErrorText(e);
    const missing = cliNotFound(raw) !== null;
    if (missing) void refreshDetectedClis();
    const note = missing ? raw : t('chat.sendFailed', { error: errorText(e) });
    setConv(taskId, (c) => Red.applyEvents(c, [{ kind: 'result', is_error: true }, { kind: 'system_note', text: note, level: 'error' }], { t, now: Date.now() }));
    // The turn ended in an error as much as one the agent failed: the frame's rules see it so.
    patchView(taskViews, taskId, (v) => ({ rows: [...v.rows, { kind: 'error', text: raw }], runState: 'idle' }));
    router.sync();
    return false;
  }
}

/** Sends what the task's composer holds and empties it. */
export async function sendComposer(taskId: number): Promise<void> {
  const key = taskKey(taskId);
  const segs = composerOf(key);
  if (isBlank(segs)) return;
  setComposer(key, [textSegment('')]);
  await sendSegments(taskId, segs);
}

/** The stop button. */
export function stopTurn(taskId: number): void {
  const view = viewOf(taskViews, taskId);
  const conv = convOf(taskId);
  if (stopChoice(view.runState, Red.rowsSinceTurnStart(conv)) === 'stop') {
    const last = conv.turnStart >= 0 ? conv.rows[conv.turnStart] : undefined;
    if (last && last.kind === 'user') withdrawToComposer(taskId, last.ordinal);
    chatApi.stopTask(taskId).catch(logFailure('stopTask failed:'));
    return;
  }
  patchView(taskViews, taskId, () => ({ interrupting: true }));
  markStopping(taskId);
  chatApi.interruptTask(taskId).catch(logFailure('interruptTask failed:'));
  setTimeout(() => {
    finishInterrupt(taskId);
    router.sync();
  }, INTERRUPT_GRACE_MS);
}

// Prompts.

function settle(taskId: number, p: Pending, note: string): void {
  setConv(taskId, (c) => Red.settlePending(c, p.requestId, note));
}

export function allowPermission(taskId: number, p: Pending): void {
  settle(taskId, p, t('chat.perm.allowedNote', { tool: p.toolName }));
  chatApi.respondPermission(taskId, p.requestId, 'allow').catch(logFailure('respondPermission failed:'));
}

/** Allows the call for the rest of the agent's session, where the agent offers that. */
export function allowPermissionForSession(taskId: number, p: Pending): void {
  settle(taskId, p, t('chat.perm.allowedNote', { tool: p.toolName }));
  chatApi.respondPermission(taskId, p.requestId, 'allow_always').catch(logFailure('respondPermission failed:'));
}

export function denyPermission(taskId: number, p: Pending, reason: string): void {
  const message = reason.trim();
  settle(taskId, p, t('chat.perm.deniedNote', { tool: p.toolName }));
  chatApi.respondPermission(taskId, p.requestId, 'deny', { message: message === '' ? null : message }).catch(logFailure('respondPermission failed:'));
}

/** Approves a plan and switches the task to the chosen mode. */
export async function approvePlan(taskId: number, p: Pending, mode: 'acceptEdits' | 'default'): Promise<void> {
  settle(taskId, p, t('chat.plan.approvedNote', { mode }));
  try {
    await chatApi.respondPermission(taskId, p.requestId, 'allow', { planNextMode: mode });
  } catch (e) {
    console.error('respondPermission failed:', e);
    return;
  }
  const task = useApp.getState().findTask(taskId);
  if (!task) return;
  try {
    const updated = await chatApi.updateTaskConfig({
      taskId,
      model: String(task.model ?? 'opus'),
      effort: String(task.effort ?? 'max'),
      permissionMode: mode,
      cliKind: null,
      providerId: (task.provider_id as string | null) ?? null,
      providerModel: (task.provider_model as string | null) ?? null,
    });
    useApp.getState().upsertTask(updated);
  } catch (e) {
    console.error('plan 切模式失败:', e);
  }
}

export function denyPlan(taskId: number, p: Pending): void {
  settle(taskId, p, t('chat.plan.deniedNote'));
  chatApi.respondPermission(taskId, p.requestId, 'deny', { message: REPLAN_MESSAGE }).catch(logFailure('respondPermission failed:'));
}

export function chooseAcpOption(taskId: number, p: Pending, optionId: string, name: string, skip: boolean): void {
  settle(taskId, p, skip ? t('chat.acp.skippedNote') : t('chat.acp.chosenNote', { name }));
  chatApi.respondPermission(taskId, p.requestId, skip ? 'deny' : 'allow', { optionId }).catch(logFailure('respondPermission failed:'));
}

export function answerQuestion(taskId: number, p: Pending, answers: Record<string, string | string[]>): void {
  settle(taskId, p, t('chat.question.answered'));
  chatApi.answerQuestion(taskId, p.requestId, p.questions, answers).catch((e) => {
    console.error('answerQuestion failed:', e);
    toast.error(t('chat.question.failed'), errorText(e));
  });
}

export function discussQuestion(taskId: number, p: Pending, selected: Record<string, string | string[]>): void {
  settle(taskId, p, t('chat.question.discussed'));
  chatApi.discussQuestion(taskId, p.requestId, p.questions, selected).catch((e) => {
    console.error('discussQuestion failed:', e);
    toast.error(t('chat.question.failed'), errorText(e));
  });
}

// Fork, edit and resend.

export async function forkToNewSession(taskId: number, ordinal: number, paneId: string | null): Promise<void> {
  try {
    const task = await chatApi.forkToNewSession(taskId, ordinal);
    await loadTasks(task.workspace_id).catch(logFailure('list_tasks failed:'));
    const s = useApp.getState();
    const target = paneId ?? s.selectedPaneId;
    s.loadTaskIntoPane(target, task.id);
    toast.success(t('chat.fork.done'));
  } catch (e) {
    console.error('fork_task_to_new_session failed:', e);
    toast.error(t('chat.fork.failed'));
  }
}

/** Rolls the code back when asked, turns the session back before message N and sends the edit. */
export async function resendEdited(taskId: number, ordinal: number, segs: ComposerSegment[], rollbackCode: boolean): Promise<boolean> {
  if (rollbackCode) {
    try {
      await chatApi.restoreCheckpoint(taskId, ordinal);
    } catch (e) {
      toast.error(t('chat.edit.rollbackFailed', { msg: errorText(e) }));
      return false;
    }
  }
  try {
    await chatApi.forkAtUserMessage(taskId, ordinal);
  } catch (e) {
    toast.error(t(rollbackCode ? 'chat.edit.forkFailedRolledBack' : 'chat.edit.forkFailed', { msg: errorText(e) }));
    return false;
  }
  setConv(taskId, (c) => Red.cutAtOrdinal(c, ordinal));
  await sendSegments(taskId, normalize(segs), ordinal);
  return true;
}

// Settings and the task menu.

export async function applyTaskUpdate(label: string, p: Promise<Task>): Promise<void> {
  try {
    const task = await p;
    if (task && typeof task === 'object') useApp.getState().upsertTask(task);
  } catch (e) {
    console.error(`${label} failed:`, e);
    toast.error(t('chat.settings.saveFailed'), errorText(e));
  }
}

const opt = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/**
 * Stores what a family's picker changed on a task through that family's setter; the other
 * values a setter takes are the task's current ones.
 */
export function saveTaskSettings(task: Task, patch: Record<string, unknown>): Promise<void> {
  const cfg = { ...(task as unknown as Record<string, unknown>), ...patch };
  for (const f of allFamilies()) {
    const save = f.chatTask?.saveTask?.(task.id, cfg, patch);
    if (save) return applyTaskUpdate(save.label, save.call());
  }
  return Promise.resolve();
}

/** Changes a draft pane's configuration; the task made from it takes the values. */
export function setDraftConfig(paneId: string, patch: Record<string, unknown>): void {
  useApp.setState((st) => {
    const d = st.paneDrafts[paneId];
    return d ? { paneDrafts: { ...st.paneDrafts, [paneId]: { ...d, config: { ...d.config, ...patch } } } } : {};
  });
}

export function composerIsEmpty(taskId: number): boolean {
  return isBlank(composerOf(taskKey(taskId)));
}

// A draft pane's first message creates the task.

const TITLE_MAX = 40;

/** A title from the first message: its first line, shortened; the default title when blank. */
export function titleFromText(text: string): string {
  const line = text.split('\n').find((l) => l.trim() !== '')?.trim() ?? '';
  if (line === '') return t('task.defaultTitle');
  return [...line].length > TITLE_MAX ? [...line].slice(0, TITLE_MAX).join('') + '…' : line;
}

/**
 * Copies the draft's family settings onto the task that `create_task` just made, which takes
 * only the common ones: those of the task's family, and of each family whose settings every
 * task takes. Each failure is logged and the task stays created (a family may skip its
 * remaining calls after its first failure). Answers the task as the last successful call left it.
 */
export async function inheritDraftSettings(created: Task, cfg: Record<string, unknown>): Promise<Task> {
  let task = created;
  const step = async (label: string, call: () => Promise<Task>): Promise<boolean> => {
    try {
      const next = await call();
      if (next && typeof next === 'object') task = next;
      return true;
    } catch (e) {
      console.error(`inherit ${label} config failed:`, e);
      return false;
    }
  };
  for (const f of allFamilies()) {
    const own = f.chatTask;
    if (own?.inheritDraft && (own.inheritsAnyFamily || f.id === created.cli_kind)) await own.inheritDraft(created.id, cfg, step);
  }
  return task;
}

/**
 * The provider pair create_task takes: the draft family's own where it keeps one (it is
 * stored as that family's model at creation), else the plain one.
 */
export function draftProviderPair(cfg: Record<string, unknown>): { providerId: string | null; providerModel: string | null } {
  const own = typeof cfg.cli_kind === 'string' ? familyOf(cfg.cli_kind)?.chatTask?.draftProviderPair : undefined;
  if (own) return own(cfg);
  return { providerId: opt(cfg.provider_id), providerModel: opt(cfg.provider_model) };
}

export async function createTaskFromDraft(paneId: string, segs: ComposerSegment[]): Promise<boolean> {
  const s = useApp.getState();
  const draft = s.paneDrafts[paneId];
  if (!draft || draft.workspaceId === null || isBlank(segs)) return false;
  const cfg = draft.config as Record<string, unknown>;
  const text = (k: string, d: string | null) => (typeof cfg[k] === 'string' ? (cfg[k] as string) : d);
  let task: Task;
  try {
    task = await chatApi.createTask({
      workspaceId: draft.workspaceId,
      title: titleFromText(messageTexts(segs).text),
      model: text('model', 'opus')!,
      effort: text('effort', 'max')!,
      permissionMode: text('permission_mode', 'bypassPermissions')!,
      cliKind: text('cli_kind', firstFamily())!,
      ...draftProviderPair(cfg),
    });
  } catch (e) {
    console.error('create_task failed:', e);
    toast.error(t('chat.createFailed'), errorText(e));
    return false;
  }
  task = await inheritDraftSettings(task, cfg);
  useApp.getState().upsertTask(task);
  await loadTasks(task.workspace_id).catch(logFailure('list_tasks failed:'));
  useApp.getState().loadTaskIntoPane(paneId, task.id);
  await sendSegments(task.id, segs, 0, true);
  return true;
}

/**
 * Turns a draft pane into a task without sending anything (its terminal mode is entered
 * next); whatever the draft's composer held moves to the new task's composer. False when
 * the draft has no workspace or the task could not be created.
 */
export async function createTaskFromDraftForTerminal(paneId: string): Promise<boolean> {
  return (await createTaskFromDraftQuietly(paneId)) !== null;
}

/** The same for a schedule made in a draft pane: the new task, or null. */
export async function createTaskFromDraftQuietly(paneId: string): Promise<Task | null> {
  const s = useApp.getState();
  const draft = s.paneDrafts[paneId];
  if (!draft || draft.workspaceId === null) return null;
  const cfg = draft.config as Record<string, unknown>;
  const text = (k: string, d: string | null) => (typeof cfg[k] === 'string' ? (cfg[k] as string) : d);
  const held = composerOf(draftKey(paneId));
  let task: Task;
  try {
    task = await chatApi.createTask({
      workspaceId: draft.workspaceId,
      title: t('task.defaultTitle'),
      model: text('model', 'opus')!,
      effort: text('effort', 'max')!,
      permissionMode: text('permission_mode', 'bypassPermissions')!,
      cliKind: text('cli_kind', firstFamily())!,
      ...draftProviderPair(cfg),
    });
  } catch (e) {
    console.error('create_task failed:', e);
    toast.error(t('chat.createFailed'), errorText(e));
    return null;
  }
  task = await inheritDraftSettings(task, cfg);
  useApp.getState().upsertTask(task);
  await loadTasks(task.workspace_id).catch(logFailure('list_tasks failed:'));
  useApp.getState().loadTaskIntoPane(paneId, task.id);
  if (!isBlank(held)) setComposer(taskKey(task.id), held);
  return task;
}
