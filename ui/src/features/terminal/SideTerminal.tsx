// The side panel's terminal tile: a shell of the active workspace as a side-panel tab, beside
// the file and browser tabs; its shell's end closes the tab.
import type { ReactNode } from 'react';
import { create } from 'zustand';
import { SquareTerminal, X } from 'lucide-react';
import { useFileTabs } from '../../services/fileTabs';
import { useApp } from '../../services/store';
import { useT } from '../../i18n/useT';
import { ShellView } from './ShellView';
import './terminal.css';

export const SIDE_PREFIX = 'terminal:';

interface SideTerminal {
  key: string;
  wsId: number;
  cwd: string;
  name: string;
}

export const useSideTerminals = create<{ tabs: SideTerminal[] }>(() => ({ tabs: [] }));

let counter = 0;

export function openSideTerminal(ws: { id: number; name: string; path: string }): void {
  const key = `side-${++counter}`;
  useSideTerminals.setState((s) => ({ tabs: [...s.tabs, { key, wsId: ws.id, cwd: ws.path, name: ws.name }] }));
  useFileTabs.setState({ activeTabId: SIDE_PREFIX + key });
  useApp.getState().set('filePanelOpen', true);
}

export function closeSideTerminal(key: string): void {
  const left = useSideTerminals.getState().tabs.filter((x) => x.key !== key);
  useSideTerminals.setState({ tabs: left });
  if (useFileTabs.getState().activeTabId === SIDE_PREFIX + key) {
    const last = left[left.length - 1];
    useFileTabs.setState({ activeTabId: last ? SIDE_PREFIX + last.key : null });
  }
}

/** The tile: a button that opens a shell of the workspace in the side panel. */
export function SideTerminalTile({ ws }: { ws: { id: number; name: string; path: string } | null }): ReactNode {
  const t = useT();
  if (!ws) return null;
  return (
    <button className="btn side-terminal-tile" data-testid="side-terminal-tile" onClick={() => openSideTerminal(ws)}>
      <SquareTerminal size={14} aria-hidden="true" /> {t('terminal.sideTile')}
    </button>
  );
}

export function SideTerminalEntries(): ReactNode {
  const t = useT();
  const tabs = useSideTerminals((s) => s.tabs);
  const activeId = useFileTabs((f) => f.activeTabId);
  return (
    <>
      {tabs.map((tab) => {
        const on = activeId === SIDE_PREFIX + tab.key;
        return (
          <div key={tab.key} className={`file-tab${on ? ' on' : ''}`} role="tab" aria-selected={on} data-testid="side-terminal-tab">
            <button className="file-tab-name" onClick={() => useFileTabs.setState({ activeTabId: SIDE_PREFIX + tab.key })}>
              <SquareTerminal size={12} aria-hidden="true" /> {t('terminal.sideTile')} · {tab.name}
            </button>
            <button className="icon-btn" aria-label={t('common.close')} onClick={() => closeSideTerminal(tab.key)}>
              <X size={12} aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </>
  );
}

/** Every side shell stays mounted; only the active one shows. */
export function SideTerminalBodies(): ReactNode {
  const tabs = useSideTerminals((s) => s.tabs);
  const activeId = useFileTabs((f) => f.activeTabId);
  const panelOpen = useApp((s) => s.filePanelOpen);
  return (
    <>
      {tabs.map((tab) => (
        <div key={tab.key} className="side-terminal-body" style={{ display: activeId === SIDE_PREFIX + tab.key ? undefined : 'none' }}>
          <ShellView wsId={tab.wsId} cwd={tab.cwd} blink={panelOpen && activeId === SIDE_PREFIX + tab.key} onSpawned={() => {}} onExit={() => closeSideTerminal(tab.key)} />
        </div>
      ))}
    </>
  );
}
