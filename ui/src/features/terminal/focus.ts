// Where the keyboard goes when the terminal panel opens and closes: opened by its shortcut or
// its button, the panel's shell takes the keys (a command typed next must reach the shell, not
// the agent's composer); closed, the keys go back to what had them before. The panel's shell
// stays mounted while the panel is closed, so without this the keys would still land in it.
import { useApp } from '../../services/store';
import { useTerminalTabs } from './store';

let before: HTMLElement | null = null;

const panel = (): Element | null => document.querySelector('[data-testid="terminal-panel-body"]');

function focusedOutsidePanel(): HTMLElement | null {
  const el = document.activeElement;
  if (!(el instanceof HTMLElement) || el === document.body || el === document.documentElement) return null;
  return panel()?.contains(el) ? null : el;
}

/** Opens the panel with its shell focused, or closes it giving the keys back. */
export function toggleTerminalPanel(): void {
  if (useApp.getState().terminalPanelOpen) closeTerminalPanel();
  else openTerminalPanel();
}

export function openTerminalPanel(): void {
  before = focusedOutsidePanel();
  useTerminalTabs.setState({ focusWanted: true });
  useApp.getState().set('terminalPanelOpen', true);
}

export function closeTerminalPanel(): void {
  const active = document.activeElement;
  const inPanel = active instanceof HTMLElement && !!panel()?.contains(active);
  useApp.getState().set('terminalPanelOpen', false);
  useTerminalTabs.setState({ focusWanted: false });
  const back = before;
  before = null;
  if (back && back.isConnected) back.focus();
  else if (inPanel) (active as HTMLElement).blur();
}
