import { lazy, Suspense, useEffect, useState, type ReactNode } from 'react';
import { Icon } from '../services/icons';
import { useApp } from '../services/store';
import { useT } from '../i18n/useT';
import { useResizer } from './resizer';
import { Sidebar, FilesSidebar } from './Sidebar';
import { TitleBar, useActiveWorkspace } from './TitleBar';
import { PaneArea } from './PaneArea';
import { TourOverlay } from './TourOverlay';
import { PathPromptProvider } from './PathPrompt';
import { useFrameEffects } from './effects';

import { installUpdate } from '../services/updater';
import { useFileTabs, closeTab } from '../services/fileTabs';
import { ContextMenu } from './ContextMenu';
import { GitPanel } from '../features/git/GitPanel';
import { BrowserView, BrowserTabEntries } from '../features/browser/BrowserView';
import { useBrowserTabs, activeBrowserId, openBrowserTab } from '../features/browser/store';
import { SideTerminalBodies, SideTerminalEntries, SideTerminalTile, useSideTerminals } from '../features/terminal/SideTerminal';
import { NewGroupDialog } from '../features/group_chat/NewGroupDialog';
import { BotsDialog } from '../features/bots/BotsDialog';
import { MissingWorktreeDialog, DropHighlight, DepRestartPrompt, SearchDialogs, ShareManagerDialog } from './FrameDialogs';
import { ScheduleOverviewDialog } from '../features/schedules/ScheduleOverview';

// Views that are not on the first screen load their code when they are first opened.
const SettingsNav = lazy(() => import('./Settings').then((m) => ({ default: m.SettingsNav })));
const SettingsPage = lazy(() => import('./Settings').then((m) => ({ default: m.SettingsPage })));
const FileEditor = lazy(() => import('../features/files/FileEditor').then((m) => ({ default: m.FileEditor })));
const TerminalPanel = lazy(() => import('../features/terminal/TerminalPanel').then((m) => ({ default: m.TerminalPanel })));
const BoardView = lazy(() => import('../features/board/BoardView').then((m) => ({ default: m.BoardView })));

function FilePanel(): ReactNode {
  const t = useT();
  const tabs = useFileTabs((f) => f.tabs);
  const activeId = useFileTabs((f) => f.activeTabId);
  const review = useApp((s) => s.filePanelReview);
  const ws = useActiveWorkspace();
  const task = useApp((s) => (s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined));
  const worktree = useApp((s) => task?.worktree_path ?? s.paneDrafts[s.selectedPaneId]?.worktreePath ?? null);
  const active = tabs.find((x) => x.id === activeId) ?? null;
  const browserTabs = useBrowserTabs((b) => b.tabs.length);
  const browserId = activeBrowserId(activeId);
  const sideTerminals = useSideTerminals((x) => x.tabs.length);
  // The review stands before the open tabs until one of them is chosen or another opens.
  useEffect(
    () =>
      useFileTabs.subscribe((now, before) => {
        if (now.activeTabId !== before.activeTabId || now.tabs.length > before.tabs.length) useApp.setState({ filePanelReview: false });
      }),
    [],
  );
  const reviewView = (
    <div className="file-view" data-tour="file-view" data-testid="review-tab">
      <h3>{t('review.title')}</h3>
      {ws ? <GitPanel wsId={ws.id} worktreePath={worktree} taskId={task?.workspace_id === ws.id ? task.id : null} /> : null}
    </div>
  );
  const leaveReview = (e: React.MouseEvent) => {
    if (review && (e.target as HTMLElement).closest('.file-tab-name, .browser-new-tab') && !(e.target as HTMLElement).closest('.review-entry')) {
      useApp.setState({ filePanelReview: false });
    }
  };
  return (
    <div className="file-panel-body" data-drop-target="file" data-testid="file-panel-body">
      {tabs.length === 0 && browserTabs === 0 && sideTerminals === 0 ? (
        review ? (
          reviewView
        ) : (
          <div className="sb-empty">
            {t('shell.filePanelEmpty')}
            <button className="btn browser-new-tab" data-testid="browser-new-tab" data-tour="browser-tab-add" onClick={() => openBrowserTab()}>
              {t('browser.newTab')}
            </button>
            <SideTerminalTile ws={ws} />
          </div>
        )
      ) : (
        <>
          <div className={`file-tabs${review ? ' reviewing' : ''}`} role="tablist" onClickCapture={leaveReview}>
            {review ? (
              <div className="file-tab on review-entry" role="tab" aria-selected data-testid="review-entry">
                <button className="file-tab-name">{t('review.title')}</button>
                <button className="icon-btn" aria-label={t('common.close')} onClick={() => useApp.setState({ filePanelReview: false })}>
                  <Icon name="close" />
                </button>
              </div>
            ) : null}
            {tabs.map((tab) => (
              <div key={tab.id} className={`file-tab${tab.id === activeId ? ' on' : ''}`} role="tab" aria-selected={!review && tab.id === activeId} data-testid="file-tab">
                <button className="file-tab-name" title={tab.absPath} onClick={() => useFileTabs.setState({ activeTabId: tab.id })}>
                  {(tab.relPath ?? tab.absPath).split(/[\\/]/).pop()}
                  {tab.status === 'ready' && tab.text !== tab.baseline ? ' ●' : ''}
                  {tab.deletedOnDisk ? ` (${t('files.deletedOnDisk')})` : ''}
                </button>
                <button className="icon-btn" aria-label={t('common.close')} onClick={() => closeTab(tab.id)}>
                  <Icon name="close" />
                </button>
              </div>
            ))}
            <BrowserTabEntries />
            <SideTerminalEntries />
          </div>
          {review ? reviewView : null}
          {active && !review ? (
            <Suspense fallback={null}>
              <FileEditor tab={active} />
            </Suspense>
          ) : null}
          {browserId && !review ? <BrowserView key={browserId} id={browserId} /> : null}
          {/* The side shells stay mounted behind the review, as behind any other tab. */}
          <div style={{ display: review ? 'none' : 'contents' }}>
            <SideTerminalBodies />
          </div>
        </>
      )}
    </div>
  );
}

function UpdateDialog(): ReactNode {
  const t = useT();
  const u = useApp((s) => s.update);
  if (!u.dialogOpen) return null;
  const close = () => useApp.setState((s) => ({ update: { ...s.update, dialogOpen: false } }));
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-label={t('update.title')}>
        <h2>{t('update.title')}</h2>
        <p>{t('update.description', { version: u.availableVersion ?? '' })}</p>
        <div className="modal-actions">
          <button data-dismiss onClick={close}>{t('update.later')}</button>
          <button
            className="btn-primary"
            onClick={() => void installUpdate()}
          >
            {t('update.restartNow')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function App(): ReactNode {
  useFrameEffects();
  const t = useT();
  const view = useApp((s) => s.view);
  const collapsed = useApp((s) => s.sidebarCollapsed);
  const filePanelOpen = useApp((s) => s.filePanelOpen);
  const terminalOpen = useApp((s) => s.terminalPanelOpen);
  const filesWsId = useApp((s) => s.filesWsId);
  const ws = useActiveWorkspace();
  const [winH] = useState(() => window.innerHeight);
  const sidebar = useResizer({ initial: 240, min: 180, max: 480, storageKey: 'sidebar-width', axis: 'x' });
  const filePanel = useResizer({ initial: 480, min: 320, max: 1000, storageKey: 'filepanel-width', axis: 'x', from: 'right' });
  const terminal = useResizer({ initial: 280, min: 160, max: Math.max(200, Math.floor(winH * 0.7)), storageKey: 'terminal-height', axis: 'y' });
  const [terminalMounted, setTerminalMounted] = useState(false);
  // The panel's content stays for the closing animation, then goes.
  const [filePanelMounted, setFilePanelMounted] = useState(filePanelOpen);
  useEffect(() => {
    if (filePanelOpen) {
      setFilePanelMounted(true);
      return;
    }
    const timer = setTimeout(() => {
      setFilePanelMounted(false);
      useApp.setState({ filePanelReview: false });
    }, 200);
    return () => clearTimeout(timer);
  }, [filePanelOpen]);
  const terminalVisible = terminalOpen && ws !== null;
  // The panel keeps the last workspace it showed while it closes.
  const [panelWs, setPanelWs] = useState(ws);
  useEffect(() => {
    if (ws) setPanelWs(ws);
  }, [ws]);
  useEffect(() => {
    if (terminalVisible) setTerminalMounted(true);
  }, [terminalVisible]);
  const dragging = sidebar.dragging || filePanel.dragging || terminal.dragging;
  const inSettings = view === 'settings';

  return (
    <PathPromptProvider>
      <div className={`app-frame${dragging ? ' resizing' : ''}`} data-testid="app-frame" data-view={view}>
        <div className="glow" />
        <div className="left-col" style={{ width: collapsed ? 0 : sidebar.size }} data-testid="left-col">
          {collapsed ? null : inSettings ? <Suspense fallback={null}><SettingsNav /></Suspense> : view === 'files' && filesWsId !== null ? <FilesSidebar wsId={filesWsId} /> : <Sidebar />}
        </div>
        {collapsed ? null : <div className="handle handle-x" data-testid="sidebar-handle" onPointerDown={sidebar.onPointerDown} />}
        <div className="main-col">
          <TitleBar />
          {inSettings ? <Suspense fallback={null}><SettingsPage /></Suspense> : null}
          <div className="work-row" style={inSettings ? { display: 'none' } : undefined}>
            <div className="centre">
              <div className="centre-main">
                {view === 'board' ? (
                  <Suspense fallback={null}>
                    <BoardView />
                  </Suspense>
                ) : (
                  <PaneArea />
                )}
              </div>
              {terminalMounted ? (
                <>
                  {terminalVisible ? <div className="handle handle-y" onPointerDown={terminal.onPointerDown} /> : null}
                  <div className="terminal-panel" style={{ height: terminalVisible ? terminal.size : 0 }}>
                    {panelWs ? (
                      <Suspense fallback={null}>
                        <TerminalPanel ws={panelWs} />
                      </Suspense>
                    ) : <div className="sb-empty">{t('shell.terminalPanelEmpty')}</div>}
                  </div>
                </>
              ) : null}
            </div>
            {filePanelOpen ? <div className="handle handle-x" onPointerDown={filePanel.onPointerDown} /> : null}
            <div className="file-panel" style={{ width: filePanelOpen ? filePanel.size : 0 }} data-testid="file-panel">
              {filePanelMounted ? <FilePanel /> : null}
            </div>
          </div>
        </div>
      </div>
      <TourOverlay />
      <UpdateDialog />
      <DepRestartPrompt />
      <MissingWorktreeDialog />
      <DropHighlight />
      <BotsDialog />
      <ShareManagerDialog />
      <ScheduleOverviewDialog />
      <SearchDialogs />
      <NewGroupDialog />
      <ContextMenu />
    </PathPromptProvider>
  );
}
