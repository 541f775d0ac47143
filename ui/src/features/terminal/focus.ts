// Where the keyboard goes when the terminal panel opens and closes: opened by its shortcut or
// its button, the panel's shell takes the keys (a command typed next must reach the shell, not
// the agent's composer); closed, the keys go back to what had them before. The panel's shell
// stays mounted while the panel is closed, so without this the keys would still land in it.
import { useApp } from '../../services/store';
import { useTerminalTabs } from './store';

let before: HTMLElement | null = null;
// Where `before` sat when it was a composer's box: a chat that re-renders while the panel is
// open (its task's row or CLI status arriving) puts a new box in its place, which the keys
// then go back to.
let beforeBox: { composer: string; index: number } | null = null;

const panel = (): Element | null => document.querySelector('[data-testid="terminal-panel-body"]');

function focusedOutsidePanel(): HTMLElement | null {
  const el = document.activeElement;
  if (!(el instanceof HTMLElement) || el === document.body || el === document.documentElement) return null;
  return panel()?.contains(el) ? null : el;
}

/** Opens the panel with its shell focused, or closes it giving the keys back. An open panel
 *  that holds no shell (its last one closed or ended) is opened again, which starts one. */
export function toggleTerminalPanel(): void {
  const body = panel();
  const empty = !!body && !body.querySelector('[role="tab"]');
  if (useApp.getState().terminalPanelOpen && !empty) closeTerminalPanel();
  else openTerminalPanel();
}

function boxOf(el: HTMLElement | null): { composer: string; index: number } | null {
  const composer = el?.closest<HTMLElement>('[data-composer-id]');
  const id = composer?.dataset.composerId;
  if (!el || !composer || id === undefined) return null;
  return { composer: id, index: [...composer.querySelectorAll('textarea')].indexOf(el as HTMLTextAreaElement) };
}

function boxAgain(box: { composer: string; index: number } | null): HTMLElement | null {
  if (!box) return null;
  const composer = [...document.querySelectorAll<HTMLElement>('[data-composer-id]')].find((c) => c.dataset.composerId === box.composer);
  const boxes = [...(composer?.querySelectorAll<HTMLTextAreaElement>('textarea') ?? [])];
  return boxes[box.index] ?? boxes[boxes.length - 1] ?? null;
}

export function openTerminalPanel(): void {
  // Opened again while open, the keys still go back to what had them before the first opening.
  if (!useApp.getState().terminalPanelOpen) {
    before = focusedOutsidePanel();
    beforeBox = boxOf(before);
  }
  useTerminalTabs.setState((s) => ({ focusWanted: true, opens: s.opens + 1 }));
  useApp.getState().set('terminalPanelOpen', true);
}

export function closeTerminalPanel(): void {
  const active = document.activeElement;
  const inPanel = active instanceof HTMLElement && !!panel()?.contains(active);
  useApp.getState().set('terminalPanelOpen', false);
  useTerminalTabs.setState({ focusWanted: false });
  const back = before && before.isConnected ? before : boxAgain(beforeBox);
  const box = beforeBox ?? boxOf(back);
  before = null;
  beforeBox = null;
  if (back) back.focus();
  else if (inPanel) (active as HTMLElement).blur();
  // The panel's closing redraws the frame, and a chat drawn anew in that redraw replaces the box
  // just focused: the keys then fell to the page. Once the redraw is done they go to the new box.
  if (back && box) {
    requestAnimationFrame(() => {
      if (back.isConnected || !(document.activeElement === document.body || document.activeElement === null)) return;
      boxAgain(box)?.focus();
    });
  }
}
