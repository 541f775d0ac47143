// Frame actions that call the backend: they report failures the way the frame promises
// (toasts for user actions, console lines for background loads) and keep the state sound.
import { api, errorText, fireAndForget } from './api';
import { useApp, paneHooks } from './store';
import { taskViews, viewOf } from './taskViews';
import { pickPath } from './shellPlugins';
import { toast } from './toasts';
import { t } from '../i18n';
import * as P from './panes';
import { readRaw } from './prefs';
import type { Workspace } from './types';
import { useWindowData } from './windowData';

export async function loadWorkspaces(): Promise<Workspace[]> {
  const ws = await api.listWorkspaces();
  useApp.getState().setWorkspaces(ws);
  return ws;
}

export async function loadTasks(wsId: number): Promise<void> {
  const tasks = await api.listTasks(wsId);
  useApp.getState().setTasks(wsId, tasks);
}

/**
 * Start-up loads: workspaces, then tasks one by one, group chats in parallel, then the layout.
 * A list that failed to load (a dropped connection, say) keeps its panes: only a task or chat
 * known to be gone loses its pane, so a passing failure cannot cost the stored layout.
 */
export async function initialLoad(): Promise<void> {
  let workspaces: Workspace[] = [];
  let tasksKnown = true;
  let groupsKnown = true;
  try {
    workspaces = await loadWorkspaces();
    for (const w of workspaces) {
      try {
        await loadTasks(w.id);
      } catch (e) {
        tasksKnown = false;
        console.error('list_tasks failed:', e);
      }
    }
    const chats = await Promise.all(
      workspaces.map((w) =>
        api.listGroupChats(w.id).catch(() => {
          groupsKnown = false;
          return [] as unknown[];
        }),
      ),
    );
    const groupChatsByWs: Record<number, unknown[]> = {};
    workspaces.forEach((w, i) => (groupChatsByWs[w.id] = chats[i] ?? []));
    useApp.setState({ groupChatsByWs });
  } catch (e) {
    tasksKnown = groupsKnown = false;
    console.error('init load failed:', e);
  }
  const s = useApp.getState();
  const taskIds = new Set(s.allTasks().map((x) => x.id));
  const groupIds = new Set(
    Object.values(s.groupChatsByWs)
      .flat()
      .map((g) => (g as { id?: number }).id)
      .filter((id): id is number => typeof id === 'number'),
  );
  s.hydrateLayout(P.parseStoredLayout(readRaw('pane-layout')), tasksKnown ? taskIds : null, groupsKnown ? groupIds : null);
  void runArchiveSweep();
}

export async function runArchiveSweep(): Promise<void> {
  try {
    const cfg = await api.getAutoArchiveConfig();
    if (!cfg.enabled) return;
    const active = useApp.getState().activeTaskId;
    const archived = await api.autoArchiveTasks(cfg.count, cfg.unit, active === null ? [] : [active]);
    useApp.getState().upsertTasks(archived);
  } catch (e) {
    console.error('auto archive failed:', e);
  }
}

export async function openWorkspaceAt(path: string): Promise<Workspace | null> {
  try {
    const ws = await api.openWorkspace(path);
    await loadWorkspaces();
    await loadTasks(ws.id).catch((e) => console.error('list_tasks failed:', e));
    return ws;
  } catch (e) {
    console.error('open workspace failed:', e);
    toast.error(t('shell.openWorkspaceFailed'), errorText(e));
    return null;
  }
}

export async function reorderWorkspaces(ids: number[]): Promise<void> {
  const s = useApp.getState();
  const byId = new Map(s.workspaces.map((w) => [w.id, w]));
  s.setWorkspaces(ids.map((id) => byId.get(id)).filter((w): w is Workspace => !!w));
  try {
    await api.reorderWorkspaces(ids);
  } catch (e) {
    toast.error(t('workspaceReorder.saveFailed'), errorText(e));
    await loadWorkspaces().catch((err) => console.error('list_workspaces failed:', err));
  }
}

export async function removeWorkspace(ws: Workspace, confirm: (r: { title: string; description: string; tone: 'danger' }) => Promise<boolean>): Promise<void> {
  const ok = await confirm({
    title: t('shell.removeWorkspaceTitle'),
    description: t('shell.removeWorkspaceDesc', { name: ws.name }),
    tone: 'danger',
  });
  if (!ok) return;
  const s = useApp.getState();
  const active = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
  if (active && active.workspace_id === ws.id) {
    const leaf = P.leaves(s.paneLayout).find((l) => l.content.kind === 'task' && l.content.taskId === active.id);
    if (leaf) s.closePane(leaf.id);
  }
  if (s.view === 'files' && s.filesWsId === ws.id) s.setView('workspace');
  try {
    await api.removeWorkspace(ws.id);
    // Its tasks went with it; the pinned section must not keep showing them.
    useApp.setState((st) => {
      const tasksByWs = { ...st.tasksByWs };
      const groupChatsByWs = { ...st.groupChatsByWs };
      delete tasksByWs[ws.id];
      delete groupChatsByWs[ws.id];
      return { tasksByWs, groupChatsByWs };
    });
  } catch (e) {
    console.error('remove_workspace failed:', e);
    toast.error(t('shell.removeWorkspaceFailed'), errorText(e));
  }
  await loadWorkspaces().catch((e) => console.error('list_workspaces failed:', e));
}

export async function openExampleWorkspace(): Promise<void> {
  try {
    const path = await api.getExampleWorkspacePath();
    if (!path) return;
    const opened = await api.openWorkspace(path);
    const ws = await loadWorkspaces();
    for (const w of ws) if (w.path === path) await loadTasks(w.id);
    // The tour's next steps write in the open draft, which can send only with a workspace.
    const s = useApp.getState();
    const leaf = P.findLeaf(s.paneLayout, s.selectedPaneId);
    const example = ws.find((w) => w.id === opened?.id) ?? ws.find((w) => w.path === path);
    if (leaf?.content.kind === 'draft' && example) s.setDraftWorkspace(leaf.id, example.id);
  } catch (e) {
    console.error('open example workspace failed:', e);
  }
}

/** New draft in the default workspace (the sidebar's tasks section). */
export async function newTaskInDefaultWorkspace(): Promise<void> {
  try {
    const ws = await api.ensureDefaultWorkspace();
    await loadWorkspaces();
    const s = useApp.getState();
    if (!s.newDraftPane()) return;
    s.setDraftWorkspace(useApp.getState().selectedPaneId, ws.id);
  } catch (e) {
    console.error('ensure_default_workspace failed:', e);
    toast.error(t('shell.openWorkspaceFailed'), errorText(e));
  }
}

export async function newDraftFromSidebar(): Promise<void> {
  const s = useApp.getState();
  // No room for another pane: the refusal says so, and the selected draft keeps its settings.
  if (!s.newDraftPane()) return;
  const paneId = useApp.getState().selectedPaneId;
  try {
    const config = await api.getNewTaskConfig();
    useApp.setState((st) => {
      const d = st.paneDrafts[paneId];
      return d ? { paneDrafts: { ...st.paneDrafts, [paneId]: { ...d, config: { ...P.DEFAULT_TASK_CONFIG, ...config } } } } : {};
    });
  } catch (e) {
    console.error('get_new_task_config failed:', e);
  }
}

// Selecting a task marks it read (locally at once, then in the backend).
paneHooks.onTaskSelected = (taskId) => {
  const s = useApp.getState();
  const task = s.findTask(taskId);
  if (!task || (!task.unread && !task.scheduled_mark)) return;
  s.upsertTask({ ...task, unread: false, scheduled_mark: null });
  fireAndForget('mark_task_unread', api.markTaskUnread(taskId, false));
};

/**
 * Checks a task's worktree binding against git: a binding whose worktree is gone is reported (the
 * missing-worktree dialog), and a worktree the agent entered on its own is adopted.
 */
export async function reconcileWorktree(taskId: number): Promise<void> {
  let r: Awaited<ReturnType<typeof api.reconcileTaskWorktree>>;
  try {
    r = await api.reconcileTaskWorktree(taskId);
  } catch (e) {
    console.error('reconcile_task_worktree failed:', e);
    return;
  }
  const before = useApp.getState().findTask(taskId);
  if (r?.task && typeof r.task === 'object') useApp.getState().upsertTask(r.task);
  const missing = r?.worktreeStatus === 'missing';
  useWindowData.setState((d) => ({
    worktreeMissing: { ...d.worktreeMissing, [taskId]: missing },
    missingWorktreeTaskId: missing ? taskId : d.missingWorktreeTaskId,
  }));
  if (r?.worktreeStatus === 'ok' && before && !before.worktree_path && r.task?.worktree_path) {
    toast.success(t('events.followedTo', { target: r.task.worktree_branch || r.task.worktree_path }));
  }
}

/**
 * Marks a task unread when something in it wants the user while another pane has the focus; the
 * mark goes when the user selects the task.
 */
export function markUnreadInBackground(taskId: number): void {
  const s = useApp.getState();
  if (s.activeTaskId === taskId) return;
  const task = s.findTask(taskId);
  if (!task || task.unread) return;
  s.upsertTask({ ...task, unread: true });
  fireAndForget('mark_task_unread', api.markTaskUnread(taskId, true));
}

/**
 * Archives a task shown in a pane, then closes the pane or turns it into a draft. Only an idle
 * task is archived; a failure shows its toast and leaves the pane as it was.
 */
export async function archiveFromPane(taskId: number, then: 'close' | 'draft'): Promise<boolean> {
  if (viewOf(taskViews, taskId).runState !== 'idle') return false;
  const task = useApp.getState().findTask(taskId);
  try {
    await api.setTaskArchived(taskId, true);
  } catch (e) {
    toast.error(t('menu.archiveFailed'), errorText(e));
    return false;
  }
  if (task) await loadTasks(task.workspace_id).catch((e) => console.error('list_tasks failed:', e));
  const s = useApp.getState();
  const leaf = P.leaves(s.paneLayout).find((l) => l.content.kind === 'task' && l.content.taskId === taskId);
  if (!leaf) return true;
  if (then === 'close') s.closePane(leaf.id);
  else s.paneToDraft(leaf.id, task?.workspace_id ?? null, task ? P.configFromTask(task) : P.DEFAULT_TASK_CONFIG);
  return true;
}

export const archiveTaskAndClosePane = (taskId: number) => archiveFromPane(taskId, 'close');
export const archiveTaskAndNewDraft = (taskId: number) => archiveFromPane(taskId, 'draft');

/** Renames a task from its pane header; a blank or unchanged title is ignored. */
export async function renameTaskTitle(taskId: number, title: string): Promise<void> {
  const task = useApp.getState().findTask(taskId);
  const next = title.trim().slice(0, 200);
  if (!task || !next || next === task.title) return;
  try {
    const updated = await api.renameTask(taskId, next);
    useApp.getState().upsertTask(updated && typeof updated === 'object' ? updated : { ...task, title: next });
  } catch (e) {
    console.error('rename_task failed:', e);
  }
}

/** The folder picker: the shell's dialog, else the in-page prompt. */
export async function chooseFolder(prompt: (label: string, initial?: string) => Promise<string | null>, label: string, initial?: string): Promise<string | null> {
  return pickPath({ directory: true, multiple: false, defaultPath: initial }, prompt, label);
}
