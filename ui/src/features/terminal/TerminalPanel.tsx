// The terminal panel under the workspace view: one tab per shell of the workspace shown,
// other workspaces' tabs kept mounted but hidden while the panel stays open.
import { useEffect, type ReactNode } from 'react';
import { Icon } from '../../services/icons';
import { useT } from '../../i18n/useT';
import { terminalKill } from './api';
import { ShellView } from './ShellView';
import { useTerminalTabs } from './store';
import { closeTerminalPanel } from './focus';
import { useApp } from '../../services/store';
import './terminal.css';

export function TerminalPanel({ ws }: { ws: { id: number; name: string; path: string } }): ReactNode {
  const t = useT();
  const tabs = useTerminalTabs((s) => s.tabs);
  const active = useTerminalTabs((s) => s.active[ws.id] ?? '');
  const own = tabs[ws.id] ?? [];
  const panelOpen = useApp((s) => s.terminalPanelOpen);
  const opens = useTerminalTabs((s) => s.opens);

  useEffect(() => {
    // Opening the panel for a workspace without tabs starts one; so does every later opening
    // (the panel stays mounted once closed, its tabs gone with its ×).
    if (!useApp.getState().terminalPanelOpen) return;
    if ((useTerminalTabs.getState().tabs[ws.id] ?? []).length === 0) useTerminalTabs.getState().add(ws.id, ws.name, ws.path);
  }, [ws.id, ws.name, ws.path, opens]);

  const activeTab = own.find((x) => x.id === active);
  const closePanel = () => {
    for (const tab of useTerminalTabs.getState().removeAll(ws.id)) {
      if (!tab.id.startsWith('pending-')) void terminalKill(tab.id).catch(() => {});
    }
    closeTerminalPanel();
  };

  return (
    <div className="term-panel" data-testid="terminal-panel-body">
      <div className="term-head">
        <span className="term-title">{t('terminal.panelTitle')}</span>
        <span className="term-shell" data-testid="terminal-shell-label">{activeTab?.shellLabel ?? '—'}</span>
        <div className="term-tabs" role="tablist">
          {own.map((tab) => (
            <div key={tab.id} className={`term-tab${tab.id === active ? ' on' : ''}`} role="tab" aria-selected={tab.id === active}>
              <button className="term-tab-name" onClick={() => useTerminalTabs.getState().setActive(ws.id, tab.id)}>
                {tab.displayName}
              </button>
              <button
                className="icon-btn"
                aria-label={t('terminal.closeTab', { name: tab.displayName })}
                title={t('terminal.closeTab', { name: tab.displayName })}
                onClick={() => useTerminalTabs.getState().remove(ws.id, tab.id)}
              >
                <Icon name="close" />
              </button>
            </div>
          ))}
        </div>
        <button className="icon-btn" data-testid="terminal-new" title={t('terminal.newTab')} aria-label={t('terminal.newTab')} onClick={() => {
            useTerminalTabs.getState().add(ws.id, ws.name, ws.path);
            useTerminalTabs.setState({ focusWanted: true });
          }}>
          +
        </button>
        <button className="icon-btn" title={t('terminal.closePanel')} aria-label={t('terminal.closePanel')} onClick={closePanel}>
          <Icon name="close" />
        </button>
      </div>
      <div className="term-bodies">
        {Object.values(tabs)
          .flat()
          .map((tab) => (
            <div key={tab.createdAtMs + tab.displayName} className="term-body" style={{ display: tab.wsId === ws.id && tab.id === active ? undefined : 'none' }}>
              <ShellView
                wsId={tab.wsId}
                cwd={tab.cwd}
                shown={tab.wsId === ws.id && tab.id === active}
                blink={panelOpen && tab.wsId === ws.id && tab.id === active}
                onSpawned={(id, label) => useTerminalTabs.getState().spawned(tab.id, tab.wsId, id, label)}
                onExit={() => useTerminalTabs.getState().remove(tab.wsId, useTerminalTabs.getState().tabs[tab.wsId]?.find((x) => x.seq === tab.seq)?.id ?? tab.id)}
              />
            </div>
          ))}
      </div>
    </div>
  );
}
