import type { ReactNode } from 'react';
import { useApp } from './store';
import { useT } from '../i18n/useT';
import { api, errorText, fireAndForget } from './api';
import { toast } from './toasts';

export function useActiveWorkspace() {
  return useApp((s) => {
    const task = s.activeTaskId !== null ? s.allTasks().find((x) => x.id === s.activeTaskId) : undefined;
    const wsId = task ? task.workspace_id : (s.paneDrafts[s.selectedPaneId]?.workspaceId ?? null);
    return s.workspaces.find((w) => w.id === wsId) ?? null;
  });
}

export function TitleBar(): ReactNode {
  const t = useT();
  const s = useApp();
  const ws = useActiveWorkspace();
  const task = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
  const title = s.view === 'settings' ? t('shell.titlebarSettings') : (task?.title ?? '');
  const worktree = task?.worktree_path ?? s.paneDrafts[s.selectedPaneId]?.worktreePath ?? null;
  return (
    <header className="titlebar drag-region" data-testid="titlebar">
      {s.sidebarCollapsed ? (
        <button className="logo-btn" title={t('shell.expandSidebar')} aria-label={t('shell.expandSidebar')} onClick={() => s.set('sidebarCollapsed', false)}>
          <span className="logo-mark" />
        </button>
      ) : null}
      <span className="tb-title">{title}</span>
      {s.view !== 'board' && worktree && task?.worktree_branch ? <span className="chip">{task.worktree_branch}</span> : null}
      <span className="spacer" />
      {ws ? (
        <button
          className="icon-btn"
          title={t('shell.openDirLabel')}
          aria-label={t('shell.openDirLabel')}
          onClick={() => api.openInExplorer(ws.id, '', worktree).catch((e) => toast.error(t('shell.openDirFailed'), errorText(e)))}
        >
          ⌂
        </button>
      ) : null}
      <button
        className={`icon-btn${s.terminalPanelOpen ? ' on' : ''}`}
        data-tour="terminal-toggle"
        disabled={!ws}
        title={ws ? t('shell.terminalTitle') : t('shell.terminalDisabledTitle')}
        aria-label={ws ? t('shell.terminalTitle') : t('shell.terminalDisabledTitle')}
        onClick={() => s.set('terminalPanelOpen', !s.terminalPanelOpen)}
      >
        ⌨
      </button>
      <button
        className={`icon-btn${s.filePanelOpen ? ' on' : ''}`}
        data-tour="file-panel-toggle"
        data-testid="file-panel-toggle"
        title={t('shell.filePanelTitle')}
        aria-label={t('shell.filePanelTitle')}
        onClick={() => s.set('filePanelOpen', !s.filePanelOpen)}
      >
        ▤
      </button>
      <div className="window-buttons">
        <button className="icon-btn" aria-label="Minimize" title={t('shell.minimize')} onClick={() => fireAndForget('window_minimize', api.invoke('window_minimize'))}>
          –
        </button>
        <button className="icon-btn" aria-label="Maximize" title={t('shell.maximize')} onClick={() => fireAndForget('window_toggle_maximize', api.invoke('window_toggle_maximize'))}>
          □
        </button>
        <button className="icon-btn" aria-label="Close" title={t('shell.closeWindow')} onClick={() => fireAndForget('window_close', api.invoke('window_close'))}>
          ×
        </button>
      </div>
    </header>
  );
}
