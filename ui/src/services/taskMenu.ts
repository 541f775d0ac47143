// The task menu: the same items in the sidebar's context menu and behind the chat's menu button.
// Pin and archive toggle the current state; delete asks first, in the danger tone, because the
// row and its checkpoints are gone for good (the agent's own session files stay on disk).
import { api, errorText } from './api';
import { useApp } from './store';
import { taskViews, viewOf } from './taskViews';
import { toast } from './toasts';
import { t } from '../i18n';
import * as P from './panes';
import { loadTasks } from './actions';
import type { MenuItem } from './contextMenu';
import type { ConfirmRequest } from './confirm';
import type { Task } from './types';

type Confirm = (req: ConfirmRequest) => Promise<boolean>;

async function replaceWith(label: string, call: Promise<Task>): Promise<boolean> {
  try {
    const task = await call;
    if (task && typeof task === 'object') useApp.getState().upsertTask(task);
    return true;
  } catch (e) {
    console.error(`${label} failed:`, e);
    toast.error(t('menu.actionFailed'), errorText(e));
    return false;
  }
}

/** Takes the task out of every pane that shows it: the pane becomes an empty draft of its workspace. */
function releasePanes(task: Task): void {
  const s = useApp.getState();
  for (const leaf of P.leaves(s.paneLayout)) {
    if (leaf.content.kind === 'task' && leaf.content.taskId === task.id) {
      useApp.getState().paneToDraft(leaf.id, task.workspace_id, P.configFromTask(task));
    }
  }
}

/** Deletes a task after the user confirmed; answers whether it was deleted. */
export async function deleteTaskConfirmed(task: Task, confirm: Confirm): Promise<boolean> {
  const ok = await confirm({
    title: t('menu.deleteTitle'),
    description: t('menu.deleteDesc', { title: task.title || t('task.defaultTitle') }),
    confirmText: t('common.delete'),
    tone: 'danger',
  });
  if (!ok) return false;
  try {
    await api.deleteTask(task.id);
  } catch (e) {
    console.error('delete_task failed:', e);
    toast.error(t('menu.deleteFailed'), errorText(e));
    return false;
  }
  releasePanes(task);
  try {
    await loadTasks(task.workspace_id);
  } catch (e) {
    // The list still shows the row until the next load; drop it here so the sidebar is right.
    console.error('list_tasks failed:', e);
    useApp.setState((s) => ({ tasksByWs: { ...s.tasksByWs, [task.workspace_id]: (s.tasksByWs[task.workspace_id] ?? []).filter((x) => x.id !== task.id) } }));
  }
  return true;
}

export function taskMenuItems(task: Task, confirm: Confirm, opts: { markUnread?: boolean } = {}): MenuItem[] {
  const pinned = !!task.pinned_at;
  const archived = !!task.archived_at;
  const idle = viewOf(taskViews, task.id).runState === 'idle';
  const items: MenuItem[] = [
    { id: 'pin', label: pinned ? t('menu.unpin') : t('menu.pin'), disabled: archived, run: () => void replaceWith('set_task_pinned', api.setTaskPinned(task.id, !pinned)) },
  ];
  if (opts.markUnread) {
    items.push({
      id: 'unread',
      label: t('menu.markUnread'),
      run: () =>
        api.markTaskUnread(task.id, true).then(
          () => {
            const cur = useApp.getState().findTask(task.id);
            if (cur) useApp.getState().upsertTask({ ...cur, unread: true });
          },
          (e) => console.error('mark_task_unread failed:', e),
        ),
    });
  }
  items.push(
    {
      id: 'archive',
      label: archived ? t('menu.unarchive') : t('menu.archive'),
      // A running task keeps its pane; it can be archived once it is idle.
      disabled: !archived && !idle,
      run: async () => {
        if (await replaceWith('set_task_archived', api.setTaskArchived(task.id, !archived))) {
          await loadTasks(task.workspace_id).catch((e) => console.error('list_tasks failed:', e));
        }
      },
    },
    { id: 'sep', label: '', separator: true },
    { id: 'delete', label: t('menu.delete'), danger: true, run: () => void deleteTaskConfirmed(task, confirm) },
  );
  return items;
}
