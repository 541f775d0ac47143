// Window-wide overlays the frame owns: the missing-worktree dialog, the drop highlight and the
// dependency restart prompt.
import { type ReactNode } from 'react';
import { useT } from '../i18n/useT';
import { useApp } from '../services/store';
import { useWindowData } from '../services/windowData';
import { api, errorText } from '../services/api';
import { toast } from '../services/toasts';
import { loadTasks } from '../services/actions';
import { relaunch } from '../services/shellPlugins';
import { FilesPalette } from '../features/files/FilesPalette';
import { DeepSearchDialog } from '../features/files/DeepSearchDialog';
import { ShareManager } from '../features/share/ShareManager';

export function MissingWorktreeDialog(): ReactNode {
  const t = useT();
  const taskId = useWindowData((d) => d.missingWorktreeTaskId);
  const task = useApp((s) => (taskId !== null ? s.findTask(taskId) : undefined));
  if (taskId === null || !task) return null;
  const close = () => useWindowData.setState({ missingWorktreeTaskId: null });
  const detach = async () => {
    try {
      const updated = await api.setTaskWorktree(taskId, null);
      useApp.getState().upsertTask(updated && typeof updated === 'object' ? updated : { ...task, worktree_path: null, worktree_branch: null });
      useWindowData.setState((d) => ({ worktreeMissing: { ...d.worktreeMissing, [taskId]: false } }));
      close();
    } catch (e) {
      toast.error(t('worktreeMissing.detachFailed', { e: errorText(e) }));
    }
  };
  const archive = async () => {
    try {
      await api.setTaskArchived(taskId, true);
      await loadTasks(task.workspace_id).catch((e) => console.error('list_tasks failed:', e));
      close();
    } catch (e) {
      toast.error(t('worktreeMissing.archiveFailed', { e: errorText(e) }));
    }
  };
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-label={t('worktreeMissing.title')} data-testid="worktree-missing">
        <h2>{t('worktreeMissing.title')}</h2>
        <p>{t('worktreeMissing.description', { title: task.title || t('task.defaultTitle'), path: task.worktree_path ?? '' })}</p>
        <p className="set-desc">{t('worktreeMissing.hint')}</p>
        <div className="modal-actions">
          <button data-dismiss onClick={close}>{t('worktreeMissing.later')}</button>
          <button onClick={() => void archive()}>{t('worktreeMissing.archive')}</button>
          <button className="btn-primary" onClick={() => void detach()}>
            {t('worktreeMissing.detach')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function DropHighlight(): ReactNode {
  const t = useT();
  const r = useWindowData((d) => d.dropHighlight);
  if (!r) return null;
  return (
    <div className="drop-file-highlight" style={{ left: r.left, top: r.top, width: r.width, height: r.height }}>
      <span>{t('shell.dropFileHint')}</span>
    </div>
  );
}

export function DepRestartPrompt(): ReactNode {
  const t = useT();
  const id = useWindowData((d) => d.depRestartPrompt);
  // Asked once no other install or update is still running.
  const busy = useWindowData((d) => Object.values(d.depInstalling).some(Boolean));
  if (!id || busy) return null;
  const close = () => useWindowData.setState({ depRestartPrompt: null });
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-label={t('dialogs.depRestartTitle')}>
        <h2>{t('dialogs.depRestartTitle')}</h2>
        <p>{t('dialogs.depRestartDesc', { name: id })}</p>
        <div className="modal-actions">
          <button data-dismiss onClick={close}>{t('update.later')}</button>
          <button
            className="btn-primary"
            onClick={() => {
              close();
              relaunch();
            }}
          >
            {t('dialogs.depRestartNow')}
          </button>
        </div>
      </div>
    </div>
  );
}

/** The share manager, opened from the sidebar's share button. */
export function ShareManagerDialog(): ReactNode {
  const open = useApp((s) => s.shareManagerOpen);
  if (!open) return null;
  return <ShareManager onClose={() => useApp.getState().set('shareManagerOpen', false)} />;
}

/** The files palette (Ctrl+P) and the deep search dialog (Ctrl+Shift+F). */
export function SearchDialogs(): ReactNode {
  return (
    <>
      <FilesPalette />
      <DeepSearchDialog />
    </>
  );
}
