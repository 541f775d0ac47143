// Window-wide event handlers and the loads that follow the active workspace. Each handler is
// an exported function of its payload so the tests call it directly; `startWindowHandlers`
// subscribes them all, in start-up order, for the life of the window.
import * as api from './api';
import { useApp } from './store';
import { toast } from './toasts';
import { t } from '../i18n';
import { loadTasks, markUnreadInBackground } from './actions';
import { playChime, prepareChimes, SUCCESS_TONES, ERROR_TONES } from './sounds';
import * as R from './eventRules';
import { familyIds, familyOf, usageLogins } from './families';
import { TaskEventRouter } from './taskRouter';
import { taskViews, patchView, setRunState, startUserTurn, applyBgTask, viewOf, emptyView, type BgTask, type RunState, type TaskView } from './taskViews';
import { useWindowData, appendCapped } from './windowData';
import { useFileTabs, openTab, updateTab, applyDiskChange, watchListScheduler, slashPath, dropWorkspaceTabs, isTextTab, type FileTab, type DiskOutcome } from './fileTabs';
import { KeyedSubscriptions } from './keyedSubscriptions';
import { windowPlugin, ATTENTION_CRITICAL } from './shellPlugins';
import * as P from './panes';
import * as G from './groupChats';
import type { DisplayEvent, Task } from './types';

const logFailure = (label: string, e: unknown) => console.error(`${label} failed:`, e);

// The task event router, wired to the real backend and stores.
export const router = new TaskEventRouter({
  views: taskViews,
  subscribe: (taskId, h) => api.onTaskEvent(taskId, h),
  sendMessage: (taskId, parts, segs, ordinal) => api.api.sendMessage(taskId, parts, segs, ordinal),
  worktreeList: (wsId) => api.api.git.worktreeList(wsId),
  setTaskWorktree: (taskId, p) => api.api.setTaskWorktree(taskId, p),
  sessionMover: (task) => familyOf(String(task.cli_kind))?.moveSession,
  findTask: (id) => useApp.getState().findTask(id),
  allTasks: () => useApp.getState().allTasks(),
  upsertTask: (task) => useApp.getState().upsertTask(task),
  autoCompactEnabled: () => useApp.getState().autoCompactEnabled,
  followedToast: (target) => toast.success(t('events.followedTo', { target })),
  followFailedToast: (error) => toast.error(t('events.followFailed', { error })),
  requestAttention: () => requestAttention(),
  needsUser: (taskId) => markUnreadInBackground(taskId),
  log: logFailure,
});

// Window attention.

/** Asks for the user's attention unless the window is already in front of them. */
export function requestAttention(): void {
  if (document.hasFocus() && document.visibilityState === 'visible') return;
  windowPlugin.requestUserAttention(ATTENTION_CRITICAL).catch((e) => logFailure('request_user_attention', e));
}

function clearAttention(): void {
  windowPlugin.requestUserAttention(null).catch(() => {
    /* a shell without the window plug-in has nothing to clear */
  });
}

// Task status.

export function handleTaskStatus(ev: { taskId: number; status: string }): void {
  if (typeof ev?.taskId !== 'number' || typeof ev.status !== 'string') return;
  const status = R.effectiveStatus(ev.status, router.phaseOf(ev.taskId));
  const s = useApp.getState();
  const task = s.findTask(ev.taskId);
  const prev = task?.status;
  if (task && task.status !== status) s.upsertTask({ ...task, status });
  if (status === 'running') setRunState(taskViews, ev.taskId, 'running');
  else if (status === 'success' || status === 'error' || status === 'idle') setRunState(taskViews, ev.taskId, 'idle');
  router.sync();
  if (prev === status) return;
  if (status === 'success') playChime(SUCCESS_TONES, s.soundEnabled);
  if (status === 'error') playChime(ERROR_TONES, s.soundEnabled);
  if (status === 'success' || status === 'error') {
    requestAttention();
    markUnreadInBackground(ev.taskId);
  }
}

/** Listed tasks that are running or waiting enter the views with that run state. */
export function seedRunStates(tasks: Task[]): void {
  // One change for the whole list: a change per task copied the growing map and woke every
  // subscriber each time, which a workspace of thousands of tasks made last minutes.
  // Idle tasks get no view: every reader takes a missing view as idle, and a view for each
  // of thousands of idle tasks was kept for the page's whole life.
  const known = taskViews.getState().views;
  const added: Record<number, TaskView> = {};
  let changed = false;
  for (const task of tasks) {
    if (task.status !== 'running' && task.status !== 'waiting') continue;
    if (known[task.id] || added[task.id]) continue;
    const runState: RunState = task.status === 'running' ? 'running' : 'waiting';
    added[task.id] = { ...emptyView(), runState };
    changed = true;
  }
  if (!changed) return;
  taskViews.setState((s) => ({ views: { ...added, ...s.views } }));
  router.sync();
}

// TUI holds, user messages from elsewhere, schedules, background tasks.

export function handleTaskTui(ev: { taskId: number; state: string; terminalId: string | null; permissionDegraded?: boolean }): void {
  if (typeof ev?.taskId !== 'number') return;
  if (ev.state === 'exited') {
    patchView(taskViews, ev.taskId, (v) => ({ tui: null, historyTick: v.historyTick + 1 }));
    return;
  }
  patchView(taskViews, ev.taskId, () => ({ tui: { state: ev.state, terminalId: ev.terminalId ?? null, permissionDegraded: !!ev.permissionDegraded } }));
}

export function handleUserMessage(taskId: number, text: string, scheduled = false): void {
  if (typeof taskId !== 'number') return;
  startUserTurn(taskViews, taskId, text, { scheduled });
  useApp.setState((s) => ({ tourTurnTick: s.tourTurnTick + 1, tourTurnTaskId: taskId }));
  router.sync();
}

export async function handleScheduleChanged(ev: { taskId: number }): Promise<void> {
  if (typeof ev?.taskId === 'number') {
    try {
      const list = await api.api.schedules.listForTask(ev.taskId);
      taskViews.setState((s) => ({ schedules: { ...s.schedules, [ev.taskId]: list } }));
    } catch (e) {
      logFailure('list_task_schedules', e);
    }
  }
  if (useApp.getState().scheduleOverviewOpen) {
    try {
      const all = await api.api.schedules.listAll();
      taskViews.setState({ allSchedules: all });
    } catch (e) {
      logFailure('list_all_schedules', e);
    }
  }
}

export function handleBgTask(ev: BgTask): void {
  applyBgTask(taskViews, ev);
  router.sync();
}

// Git changes.

export function handleGitChanged(ev: { wsId: number; snapshot: unknown }): void {
  if (typeof ev?.wsId !== 'number') return;
  const snapshot = (ev.snapshot ?? {}) as Record<string, unknown>;
  useWindowData.setState((d) => {
    const absentByWs = { ...d.absentByWs };
    delete absentByWs[ev.wsId];
    return { gitByWs: { ...d.gitByWs, [ev.wsId]: snapshot }, absentByWs };
  });
  const s = useApp.getState();
  const task = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
  if (task && task.workspace_id === ev.wsId && R.worktreeVanished(task.worktree_path, snapshot)) {
    useWindowData.setState({ missingWorktreeTaskId: task.id });
  }
  const draft = s.paneDrafts[s.selectedPaneId];
  if (draft && draft.workspaceId === ev.wsId && R.worktreeVanished(draft.worktreePath, snapshot)) {
    useApp.setState((st) => ({ paneDrafts: { ...st.paneDrafts, [st.selectedPaneId]: { ...draft, worktreePath: null } } }));
  }
}

// Files from outside: open-with, drops, and open files changed on disk.

async function loadTabText(tab: FileTab): Promise<void> {
  try {
    const { text } = await api.api.fs.readTextAbs(tab.absPath);
    updateTab(tab.id, (x) => ({ ...x, status: 'ready', text, baseline: text, error: null }));
  } catch (e) {
    updateTab(tab.id, (x) => ({ ...x, status: 'error', error: api.errorText(e) }));
  }
}

/** Opens each path as a workspace tab, or as an outside tab when no workspace holds it. */
export async function openPathsAsTabs(paths: string[]): Promise<void> {
  if (paths.length === 0) return;
  useApp.getState().set('filePanelOpen', true);
  for (const p of paths) {
    let located: { wsId: number; relPath: string } | null = null;
    try {
      located = await api.api.fs.locateInWorkspaces(p);
    } catch (e) {
      // A failed lookup counts as "outside every workspace".
      logFailure('locate_in_workspaces', e);
    }
    const id = openTab(p, located?.wsId ?? null, located?.relPath ?? null);
    const tab = useFileTabs.getState().tabs.find((x) => x.id === id);
    if (tab && tab.status === 'loading') await loadTabText(tab);
  }
}

/**
 * Keeps the paths that are existing files; each other one gets the missing-file toast. A path
 * the backend could not look at is kept: calling it missing would be a guess, and its tab
 * then shows the real read error.
 */
export async function existingFiles(paths: string[]): Promise<string[]> {
  const out: string[] = [];
  for (const p of paths) {
    try {
      const st = await api.api.fs.statPath(p);
      if (st.exists && st.isFile) out.push(p);
      else toast.error(t('files.openWithMissing', { path: p }));
    } catch (e) {
      logFailure('stat_path', e);
      out.push(p);
    }
  }
  return out;
}

export async function takeOpenWithFiles(): Promise<void> {
  let paths: string[] | null = null;
  try {
    paths = await api.api.openWith.takePending();
  } catch (e) {
    logFailure('take_pending_open_files', e);
    return;
  }
  if (!Array.isArray(paths) || paths.length === 0) return;
  await openPathsAsTabs(await existingFiles(paths));
}

// Changes are handled one after another: the disk read for an earlier change that answers
// late must not land over the text a later change already read.
let openFilesChain: Promise<void> = Promise.resolve();

export function handleOpenFilesChanged(paths: unknown): Promise<void> {
  const run = openFilesChain.then(() => reloadChangedTabs(paths));
  openFilesChain = run.catch(() => {});
  return run;
}

async function reloadChangedTabs(paths: unknown): Promise<void> {
  if (!Array.isArray(paths)) return;
  const changed = new Set(paths.filter((p): p is string => typeof p === 'string').map(slashPath));
  const tabs = useFileTabs.getState().tabs.filter((x) => x.status === 'ready' && isTextTab(x) && changed.has(slashPath(x.absPath)));
  for (const tab of tabs) {
    let outcome: DiskOutcome;
    try {
      const { text } = await api.api.fs.readTextAbs(tab.absPath);
      outcome = { read: true, text };
    } catch (e) {
      let exists = true;
      try {
        exists = (await api.api.fs.statPath(tab.absPath)).exists;
      } catch {
        exists = true;
      }
      outcome = { read: false, exists, error: api.errorText(e) };
    }
    const current = useFileTabs.getState().tabs.find((x) => x.id === tab.id);
    if (!current) continue;
    const r = applyDiskChange(current, outcome);
    updateTab(tab.id, () => r.tab);
    if (r.readFailed) toast.error(t('files.externalReadFailed', { path: tab.absPath }), outcome.read ? undefined : outcome.error);
  }
}

// Dependencies.

export function handleDepVersion(id: string, ev: R.DepVersionEvent): void {
  const o = R.depVersionOutcome(ev);
  if (o.kind === 'ignore') return;
  if (o.kind === 'progress') {
    useWindowData.setState((d) => ({ depVersions: { ...d.depVersions, [id]: { phase: 'running', version: o.version, line: o.line, percent: o.percent } } }));
    return;
  }
  if (o.kind === 'done') {
    useWindowData.setState((d) => ({ depVersions: { ...d.depVersions, [id]: { phase: 'done', version: o.version } } }));
    return;
  }
  useWindowData.setState((d) => ({ depVersions: { ...d.depVersions, [id]: { phase: 'failed', version: o.version, error: o.error } } }));
  toast.error(t('events.opFailed', { e: o.error }));
}

export function handleDepInstall(id: string, ev: { phase?: string; line?: string; log?: string; percent?: number; error?: string } | null): void {
  const line = ev?.line ?? ev?.log;
  const phase = R.depInstallPhase(ev);
  useWindowData.setState((d) => ({
    depInstallLogs: typeof line === 'string' ? { ...d.depInstallLogs, [id]: appendCapped(d.depInstallLogs[id], line) } : d.depInstallLogs,
    depInstallEntries: { ...d.depInstallEntries, [id]: R.appendInstallEntry(d.depInstallEntries[id], ev) },
    depInstalling: { ...d.depInstalling, [id]: phase === 'running' },
    depRestartPrompt: phase === 'done' ? id : d.depRestartPrompt,
  }));
  if (phase === 'done') {
    void refreshDepList();
    void refreshDetectedClis();
  }
}

async function refreshDepList(): Promise<void> {
  try {
    const list = await api.api.deps.list();
    useWindowData.setState({ depList: list });
  } catch (e) {
    logFailure('dep_list', e);
  }
}

/** Asks again whether each family's CLI (every family unless named) is found, as a start would look for it. */
export async function refreshDetectedClis(kinds: readonly string[] = familyIds()): Promise<void> {
  const results = await Promise.all(
    kinds.map((k) =>
      api.api.cliStatus(k).then(
        (st) => [k, { found: !!st.found, resolvedPath: st.resolvedPath ?? null }] as const,
        (e) => {
          logFailure(`cli_status ${k}`, e);
          return null;
        },
      ),
    ),
  );
  const detected: Record<string, { found: boolean; resolvedPath: string | null }> = {};
  for (const r of results) if (r) detected[r[0]] = r[1];
  useWindowData.setState((d) => ({ detectedClis: { ...d.detectedClis, ...detected } }));
}

// Account usage.

export async function pollAccountUsage(): Promise<void> {
  for (const { provider: id } of usageLogins()) {
    try {
      const st = await api.api.usage.oauthStatus(id);
      if (!st?.loggedIn) {
        useWindowData.setState((d) => ({ accountUsage: { ...d.accountUsage, [id]: null } }));
        continue;
      }
      const usage = await api.api.usage.oauthUsage(id);
      useWindowData.setState((d) => ({ accountUsage: { ...d.accountUsage, [id]: usage } }));
    } catch (e) {
      logFailure(`account usage ${id}`, e);
    }
  }
  useWindowData.setState({ accountUsagePolled: true });
}

// The effective workspace, worktree and agent family, for the loads that follow them.

export interface Effective {
  wsId: number | null;
  worktreePath: string | null;
  cli: string;
  taskId: number | null;
}

export function effectiveContext(): Effective {
  const s = useApp.getState();
  const task = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
  if (task) return { wsId: task.workspace_id, worktreePath: task.worktree_path, cli: task.cli_kind || s.cliKind, taskId: task.id };
  // A group chat's palette lists the files of the chat's workspace.
  const leaf = P.findLeaf(s.paneLayout, s.selectedPaneId);
  if (leaf?.content.kind === 'groupChat') {
    const groupId = leaf.content.groupId;
    const ws = Object.entries(s.groupChatsByWs).find(([, list]) => list.some((g) => (g as { id?: unknown }).id === groupId));
    if (ws) return { wsId: Number(ws[0]), worktreePath: null, cli: s.cliKind, taskId: null };
  }
  const draft = s.paneDrafts[s.selectedPaneId];
  const cli = typeof draft?.config?.cli_kind === 'string' ? (draft.config.cli_kind as string) : s.cliKind;
  return { wsId: draft?.workspaceId ?? null, worktreePath: draft?.worktreePath ?? null, cli, taskId: null };
}

let commandsSeq = 0;
export async function reloadCommands(c: Effective): Promise<void> {
  const seq = ++commandsSeq;
  useWindowData.setState({ slashCommands: [], commandsError: null });
  try {
    const list = await api.api.listCommands(c.wsId, c.worktreePath, c.cli, c.taskId);
    if (seq === commandsSeq) useWindowData.setState({ slashCommands: Array.isArray(list) ? list : [] });
  } catch (e) {
    if (seq === commandsSeq) useWindowData.setState({ commandsError: api.errorText(e) });
  }
}

let filesSeq = 0;
/** Loads the effective workspace's file list; `fresh` is the user's own refresh, which the backend rescans under its own name. */
export async function reloadFiles(c: Effective, fresh = false): Promise<void> {
  const seq = ++filesSeq;
  try {
    const load = fresh ? api.api.refreshFiles : api.api.listFiles;
    const files = await load(c.wsId, c.worktreePath);
    if (seq === filesSeq) useWindowData.setState({ workspaceFiles: files, filesError: null });
  } catch (e) {
    if (seq === filesSeq) useWindowData.setState({ filesError: api.errorText(e) });
  }
}

export async function refreshGit(c: Effective): Promise<void> {
  if (c.wsId === null) return;
  const wsId = c.wsId;
  try {
    const snapshot = await api.api.git.refresh(wsId, c.worktreePath);
    if (snapshot && typeof snapshot === 'object') useWindowData.setState((d) => ({ gitByWs: { ...d.gitByWs, [wsId]: snapshot as Record<string, unknown> } }));
  } catch (e) {
    logFailure('git_refresh', e);
  }
}

// Group chats.

function groupIds(): number[] {
  return Object.values(useApp.getState().groupChatsByWs)
    .flat()
    .map((g) => (g as { id?: unknown }).id)
    .filter((id): id is number => typeof id === 'number');
}

function groupIdsInPanes(): number[] {
  return P.leaves(useApp.getState().paneLayout)
    .map((l) => (l.content.kind === 'groupChat' ? l.content.groupId : null))
    .filter((id): id is number => id !== null);
}

export function handleGroupTranscript(groupId: number, entry: unknown): void {
  if (!G.isGroupMessage(entry)) return;
  useWindowData.setState((d) => {
    const shown = groupIdsInPanes().includes(groupId);
    const next: Partial<typeof d> = {
      groupTranscripts: { ...d.groupTranscripts, [groupId]: G.upsertRecord(d.groupTranscripts[groupId] as G.GroupMessage[] | undefined, entry) },
      groupRuntime: { ...d.groupRuntime, [groupId]: G.mirrorRecord(d.groupRuntime[groupId], entry) },
      groupUnread: shown || d.groupUnread[groupId] ? d.groupUnread : { ...d.groupUnread, [groupId]: true },
    };
    // The final record brings the stored segments: the live ones built for it are done.
    if (entry.authorKind === 'member' && entry.authorMemberId && entry.status === null) {
      const live = { ...d.groupTurnSegments[groupId] };
      delete live[entry.authorMemberId];
      next.groupTurnSegments = { ...d.groupTurnSegments, [groupId]: live };
    }
    return next;
  });
}

export function handleGroupEvent(groupId: number, ev: { memberId?: unknown; event?: unknown } | null): void {
  const member = ev?.memberId;
  const e = ev?.event as Parameters<typeof G.mirrorEvent>[2] | undefined;
  useWindowData.setState((d) => {
    const next: Partial<typeof d> = {
      groupMemberEvents: { ...d.groupMemberEvents, [groupId]: appendCapped(d.groupMemberEvents[groupId], { memberId: member, event: ev?.event }) },
    };
    if (typeof member !== 'string' || !e || typeof e !== 'object') return next;
    next.groupRuntime = { ...d.groupRuntime, [groupId]: G.mirrorEvent(d.groupRuntime[groupId], member, e) };
    next.groupTranscripts = { ...d.groupTranscripts, [groupId]: G.applyToRunning(d.groupTranscripts[groupId] as G.GroupMessage[] | undefined, member, e, Date.now()) ?? [] };
    const segs = d.groupTurnSegments[groupId] ?? {};
    next.groupTurnSegments = { ...d.groupTurnSegments, [groupId]: { ...segs, [member]: G.applySegments(segs[member], e) } };
    const pend = d.groupPending[groupId] ?? {};
    next.groupPending = { ...d.groupPending, [groupId]: { ...pend, [member]: G.applyPending(pend[member], e) } };
    return next;
  });
}

// Wiring.

function effectiveKey(c: Effective): string {
  return JSON.stringify([c.wsId, c.worktreePath, c.cli, c.taskId]);
}

/** Subscribes every window-wide handler, in start-up order. Returns the disposer. */
export function startWindowHandlers(): () => void {
  const disposers: Array<() => void> = [];
  const on = (name: string, start: () => Promise<api.Unsubscribe>) => disposers.push(api.subscribeWhileMounted(name, start));

  // The task event router follows run states and background tasks.
  seedRunStates(useApp.getState().allTasks());
  disposers.push(
    useApp.subscribe((s, prev) => {
      if (s.tasksByWs !== prev.tasksByWs) seedRunStates(s.allTasks());
    }),
  );
  disposers.push(() => router.dispose());
  prepareChimes();

  on('onTaskStatusGlobal', () => api.onTaskStatusGlobal(handleTaskStatus));
  on('onTaskTui', () => api.onTaskTui(handleTaskTui));
  on('onTaskCreatedGlobal', () => api.onTaskCreatedGlobal((e) => void loadTasks(e.workspaceId).catch((err) => logFailure('list_tasks', err))));
  on('onBotUserMessageGlobal', () => api.onBotUserMessageGlobal((e) => handleUserMessage(e.taskId, String(e.text ?? ''))));
  on('onAppUserMessage', () => api.onAppUserMessage((e) => handleUserMessage(e.taskId, R.flattenSegments(Array.isArray(e.displaySegments) ? e.displaySegments : []))));

  // Group chats: transcripts of every group chat, member events of those shown in a pane.
  const transcripts = new KeyedSubscriptions('groupchat_transcript', (id: number) =>
    api.subscribe(api.groupChatTranscriptTopic(id), (entry) => handleGroupTranscript(id, entry)),
  );
  const groupEvents = new KeyedSubscriptions('groupchat', (id: number) =>
    api.subscribe<{ memberId?: unknown; event?: unknown }>(api.groupChatTopic(id), (ev) => handleGroupEvent(id, ev)),
  );
  transcripts.sync(groupIds());
  groupEvents.sync(groupIdsInPanes());
  disposers.push(
    useApp.subscribe((s, prev) => {
      if (s.groupChatsByWs !== prev.groupChatsByWs) transcripts.sync(groupIds());
      if (s.paneLayout !== prev.paneLayout) groupEvents.sync(groupIdsInPanes());
    }),
  );
  disposers.push(() => transcripts.dispose(), () => groupEvents.dispose());

  on('onBgTaskChangedGlobal', () => api.onBgTaskChangedGlobal((e) => handleBgTask(e as BgTask)));
  on('onScheduleFired', () =>
    api.onScheduleFired((e) => handleUserMessage(e.taskId, R.flattenSegments(Array.isArray(e.displaySegments) ? e.displaySegments : []), true)),
  );
  on('onScheduleChanged', () => api.onScheduleChanged((e) => void handleScheduleChanged(e)));

  // Dependencies: the detected CLIs first, then the progress topics.
  void refreshDetectedClis();
  for (const id of R.DEP_VERSION_IDS) on(`onDepVersion ${id}`, () => api.onDepVersion(id, (e) => handleDepVersion(id, e as R.DepVersionEvent)));
  for (const id of R.depInstallIds()) on(`onDepInstall ${id}`, () => api.onDepInstall(id, (e) => handleDepInstall(id, e as { phase?: string; line?: string })));

  // Voice.
  on('onVoiceState', () => api.onVoiceState((e) => useWindowData.setState({ voiceState: e })));
  on('onVoiceModelEvent', () =>
    api.onVoiceModelEvent((e) => {
      const id = (e as { modelId?: unknown; id?: unknown } | null)?.modelId ?? (e as { id?: unknown } | null)?.id;
      useWindowData.setState((d) => ({ voiceModelEvents: { ...d.voiceModelEvents, [String(id ?? '')]: e } }));
    }),
  );
  on('onVoiceTranscript', () => api.onVoiceTranscript((e) => useWindowData.setState({ voiceTranscript: e })));

  // Bot connections: current states, then changes.
  api.api.bots.connectionStates().then(
    (states) => useWindowData.setState({ botConnections: states && typeof states === 'object' ? states : {} }),
    (e) => logFailure('bot_connection_states', e),
  );
  on('subscribeBotConnection', () =>
    api.subscribeBotConnection((e) => useWindowData.setState((d) => ({ botConnections: { ...d.botConnections, [String(e.botId)]: e.state } }))),
  );

  // Account usage, while it is enabled and known.
  let usageTimer: ReturnType<typeof setInterval> | null = null;
  const syncUsage = () => {
    const s = useApp.getState();
    const want = s.accountUsageEnabled && s.accountUsageEnabledHydrated;
    if (want && !usageTimer) {
      void pollAccountUsage();
      usageTimer = setInterval(() => void pollAccountUsage(), 300_000);
    } else if (!want && usageTimer) {
      clearInterval(usageTimer);
      usageTimer = null;
    }
  };
  syncUsage();
  disposers.push(
    useApp.subscribe((s, prev) => {
      if (s.accountUsageEnabled !== prev.accountUsageEnabled || s.accountUsageEnabledHydrated !== prev.accountUsageEnabledHydrated) syncUsage();
    }),
  );
  disposers.push(() => {
    if (usageTimer) clearInterval(usageTimer);
  });

  // Window attention: cleared whenever the window gains focus.
  window.addEventListener('focus', clearAttention);
  disposers.push(() => window.removeEventListener('focus', clearAttention));

  // Open-with: on start and on every hand-off. A failed subscription still takes them once.
  let openWithTaken = false;
  const takeOnce = () => {
    openWithTaken = true;
    void takeOpenWithFiles();
  };
  {
    let disposed = false;
    let unsub: api.Unsubscribe | null = null;
    api.onOpenWithFiles(() => void takeOpenWithFiles()).then(
      (u) => {
        if (disposed) u();
        else unsub = u;
        takeOnce();
      },
      (e) => {
        logFailure('onOpenWithFiles', e);
        if (!openWithTaken) takeOnce();
      },
    );
    disposers.push(() => {
      disposed = true;
      unsub?.();
    });
  }

  // Removed workspaces lose their file tabs.
  disposers.push(
    useApp.subscribe((s, prev) => {
      if (s.workspaces !== prev.workspaces && prev.workspaces.length > 0) dropWorkspaceTabs(new Set(s.workspaces.map((w) => w.id)));
    }),
  );

  // Open files: external changes, and the watch list 150 ms after the last change.
  on('onOpenFilesChanged', () => api.onOpenFilesChanged((p) => void handleOpenFilesChanged(p)));
  const watch = watchListScheduler((paths) => api.fireAndForget('open_files_watch_set', api.api.fs.openFilesWatchSet(paths)), 150);
  disposers.push(useFileTabs.subscribe((s, prev) => s.tabs !== prev.tabs && watch.changed(s.tabs)));
  disposers.push(useApp.subscribe((s, prev) => s.workspaces !== prev.workspaces && watch.changed(useFileTabs.getState().tabs, true)));
  disposers.push(() => watch.dispose());

  // Slash commands and the workspace file list follow the effective context.
  on('onCommandsChanged', () =>
    api.onCommandsChanged((e) => {
      if (e && e.cli === effectiveContext().cli) useWindowData.setState({ slashCommands: Array.isArray(e.commands) ? e.commands : [], commandsError: null });
    }),
  );
  on('onFilesChanged', () => api.onFilesChanged((files) => useWindowData.setState({ workspaceFiles: files, filesError: null })));
  let lastKey = '';
  let lastFilesKey = '';
  const followContext = () => {
    const c = effectiveContext();
    const key = effectiveKey(c);
    if (key === lastKey) return;
    lastKey = key;
    void reloadCommands(c);
    const filesKey = JSON.stringify([c.wsId, c.worktreePath]);
    if (filesKey !== lastFilesKey) {
      lastFilesKey = filesKey;
      void reloadFiles(c);
      void refreshGit(c);
    }
  };
  followContext();
  disposers.push(
    useApp.subscribe((s, prev) => {
      if (s.activeTaskId !== prev.activeTaskId || s.selectedPaneId !== prev.selectedPaneId || s.paneDrafts !== prev.paneDrafts || s.tasksByWs !== prev.tasksByWs || s.cliKind !== prev.cliKind || s.paneLayout !== prev.paneLayout || s.groupChatsByWs !== prev.groupChatsByWs) {
        followContext();
      }
    }),
  );

  on('onGitChanged', () => api.onGitChanged(handleGitChanged));
  on('onCodexRelayModelMismatch', () =>
    api.onCodexRelayModelMismatch((e) =>
      toast.warning(
        `供应商「${e.providerName}」的模型「${e.requestedModel}」无法通过 Codex 中转忠实映射,实际发送的是「${e.actualModel}」。可以把它移到该供应商模型清单靠前的位置来修复。`,
      ),
    ),
  );

  return () => {
    for (const d of disposers.reverse()) d();
  };
}

/** The router's per-task view, for components that only need to know whether it is running. */
export const runStateOf = (taskId: number): RunState => viewOf(taskViews, taskId).runState;

export type { DisplayEvent };
