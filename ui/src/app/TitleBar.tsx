import { useEffect, useState, type ReactNode } from 'react';
import { Icon } from '../services/icons';
import { useApp } from '../services/store';
import { useT } from '../i18n/useT';
import { shownTaskTitle } from '../services/backendTexts';
import { api, errorText } from '../services/api';
import { toast } from '../services/toasts';
import { windowControls, windowPlugin } from '../services/shellPlugins';
import { useWindowData } from '../services/windowData';
import { useFileTabs } from '../services/fileTabs';
import { toggleTerminalPanel } from '../features/terminal/focus';

/** Whether the window fills the screen's work area (the shell reports no maximize state). */
function looksMaximized(): boolean {
  return window.outerWidth >= window.screen.availWidth && window.outerHeight >= window.screen.availHeight;
}

/** Pressing on the bar's empty parts moves the window (buttons and inputs keep their press). */
export function startWindowDrag(e: React.PointerEvent): void {
  if (e.button !== 0 || (e.target as HTMLElement).closest('button, input, select, textarea, a')) return;
  windowPlugin.startDragging().catch(() => {
    /* headless or no window plug-in: nothing to move */
  });
}

export function useActiveWorkspace() {
  return useApp((s) => {
    const task = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
    const wsId = task ? task.workspace_id : (s.paneDrafts[s.selectedPaneId]?.workspaceId ?? null);
    return s.workspaces.find((w) => w.id === wsId) ?? null;
  });
}

export function TitleBar(): ReactNode {
  const t = useT();
  const s = useApp();
  const ws = useActiveWorkspace();
  const task = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
  const title = s.view === 'settings' ? t('shell.titlebarSettings') : shownTaskTitle(task?.title ?? '');
  const worktree = task?.worktree_path ?? s.paneDrafts[s.selectedPaneId]?.worktreePath ?? null;
  const git = useWindowData((d) => (ws ? d.gitByWs[ws.id] : undefined));
  const hasTabs = useFileTabs((f) => f.tabs.length > 0);
  const [maximized, setMaximized] = useState(looksMaximized);
  useEffect(() => {
    const onResize = () => setMaximized(looksMaximized());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  const ins = git?.enabled !== false ? Number(git?.workingInsertions ?? 0) : 0;
  const del = git?.enabled !== false ? Number(git?.workingDeletions ?? 0) : 0;
  const toggleFilePanel = () => {
    if (s.filePanelOpen) return s.set('filePanelOpen', false);
    // The review tab belongs to the git view; with changes and no tab the panel opens on it.
    if (ws && !hasTabs && ins + del > 0) useApp.setState({ filePanelReview: true });
    s.set('filePanelOpen', true);
  };
  return (
    <header className="titlebar drag-region" data-testid="titlebar" onPointerDown={startWindowDrag} onDoubleClick={(e) => !(e.target as HTMLElement).closest('button') && windowControls.toggleMaximize()}>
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
          <Icon name="folderOpen" />
        </button>
      ) : null}
      <button
        className={`icon-btn${s.terminalPanelOpen ? ' on' : ''}`}
        data-tour="terminal-toggle"
        disabled={!ws}
        title={ws ? t('shell.terminalTitle') : t('shell.terminalDisabledTitle')}
        aria-label={ws ? t('shell.terminalTitle') : t('shell.terminalDisabledTitle')}
        onClick={toggleTerminalPanel}
      >
        <Icon name="terminal" />
      </button>
      <button
        className={`icon-btn${s.filePanelOpen ? ' on' : ''}`}
        data-tour="file-panel-toggle"
        data-testid="file-panel-toggle"
        title={t('shell.filePanelTitle')}
        aria-label={t('shell.filePanelTitle')}
        onClick={toggleFilePanel}
      >
        <Icon name="panel" />
        {ins > 0 ? <span className="git-ins">+{ins}</span> : null}
        {del > 0 ? <span className="git-del">−{del}</span> : null}
      </button>
      <div className="window-buttons">
        <button className="icon-btn" aria-label="Minimize" title={t('shell.minimize')} onClick={windowControls.minimize}>
          <Icon name="minimize" />
        </button>
        <button
          className="icon-btn"
          aria-label={maximized ? 'Restore' : 'Maximize'}
          title={maximized ? t('shell.restore') : t('shell.maximize')}
          onClick={windowControls.toggleMaximize}
        >
          <Icon name={maximized ? 'restore' : 'maximize'} size={12} />
        </button>
        <button className="icon-btn" aria-label="Close" title={t('shell.closeWindow')} onClick={windowControls.close}>
          <Icon name="close" />
        </button>
      </div>
    </header>
  );
}
