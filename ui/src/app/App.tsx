import { useEffect, useState, type ReactNode } from 'react';
import { useApp } from './store';
import { useT } from '../i18n/useT';
import { useResizer } from './resizer';
import { Sidebar } from './Sidebar';
import { TitleBar, useActiveWorkspace } from './TitleBar';
import { PaneArea } from './PaneArea';
import { SettingsNav, SettingsPage } from './Settings';
import { TourOverlay } from './TourOverlay';
import { PathPromptProvider } from './PathPrompt';
import { useFrameEffects } from './effects';

function FilePanel(): ReactNode {
  const t = useT();
  const queue = useApp((s) => s.openWithQueue);
  return (
    <div className="file-panel-body" data-tour="file-tree">
      {queue.length === 0 ? <div className="sb-empty">{t('shell.filePanelEmpty')}</div> : queue.map((p) => <div key={p} className="file-entry">{p}</div>)}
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
          <button onClick={close}>{t('update.later')}</button>
          <button
            className="btn-primary"
            onClick={() => {
              import('./api').then(({ invoke }) =>
                invoke('updater_install').catch((e) => {
                  console.error('update install failed:', e);
                  useApp.setState((s) => ({ update: { ...s.update, status: 'error', dialogOpen: false } }));
                }),
              );
            }}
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
  const ws = useActiveWorkspace();
  const [winH] = useState(() => window.innerHeight);
  const sidebar = useResizer({ initial: 240, min: 180, max: 480, storageKey: 'sidebar-width', axis: 'x' });
  const filePanel = useResizer({ initial: 480, min: 320, max: 1000, storageKey: 'filepanel-width', axis: 'x', from: 'right' });
  const terminal = useResizer({ initial: 280, min: 160, max: Math.max(200, Math.floor(winH * 0.7)), storageKey: 'terminal-height', axis: 'y' });
  const [terminalMounted, setTerminalMounted] = useState(false);
  const terminalVisible = terminalOpen && ws !== null;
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
          {collapsed ? null : inSettings ? <SettingsNav /> : <Sidebar />}
        </div>
        {collapsed ? null : <div className="handle handle-x" data-testid="sidebar-handle" onPointerDown={sidebar.onPointerDown} />}
        <div className="main-col">
          <TitleBar />
          {inSettings ? <SettingsPage /> : null}
          <div className="work-row" style={inSettings ? { display: 'none' } : undefined}>
            <div className="centre">
              <div className="centre-main">
                {view === 'board' ? (
                  <div className="board-placeholder">
                    <button className="btn" onClick={() => useApp.getState().setView('workspace')}>
                      ← {t('shell.boardBack')}
                    </button>
                    <p>{t('shell.featurePending')}</p>
                  </div>
                ) : (
                  <PaneArea />
                )}
              </div>
              {terminalMounted ? (
                <>
                  {terminalVisible ? <div className="handle handle-y" onPointerDown={terminal.onPointerDown} /> : null}
                  <div className="terminal-panel" style={{ height: terminalVisible ? terminal.size : 0 }}>
                    <div className="sb-empty">{t('shell.terminalPanelEmpty')}</div>
                  </div>
                </>
              ) : null}
            </div>
            {filePanelOpen ? <div className="handle handle-x" onPointerDown={filePanel.onPointerDown} /> : null}
            <div className="file-panel" style={{ width: filePanelOpen ? filePanel.size : 0 }} data-testid="file-panel">
              {filePanelOpen ? <FilePanel /> : null}
            </div>
          </div>
        </div>
      </div>
      <TourOverlay />
      <UpdateDialog />
    </PathPromptProvider>
  );
}
