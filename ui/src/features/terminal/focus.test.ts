// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { useApp } from '../../services/store';
import { closeTerminalPanel, openTerminalPanel } from './focus';

function composer(id: string, texts: number): HTMLTextAreaElement[] {
  const box = document.createElement('div');
  box.dataset.composerId = id;
  const areas = Array.from({ length: texts }, () => box.appendChild(document.createElement('textarea')));
  document.body.appendChild(box);
  return areas;
}

function panel(): HTMLElement {
  const body = document.createElement('div');
  body.dataset.testid = 'terminal-panel-body';
  const shell = body.appendChild(document.createElement('textarea'));
  document.body.appendChild(body);
  return shell;
}

describe('the keys when the terminal panel closes', () => {
  afterEach(() => {
    document.body.innerHTML = '';
    useApp.getState().set('terminalPanelOpen', false);
  });

  it('go back to the box that had them, or to the box that took its place', () => {
    const cases: Array<{ name: string; remount: boolean; expectBox: number }> = [
      { name: 'the same box', remount: false, expectBox: 1 },
      { name: 'a chat drawn again while the panel was open', remount: true, expectBox: 1 },
    ];
    for (const c of cases) {
      document.body.innerHTML = '';
      let areas = composer('task:1', 2);
      const shell = panel();
      areas[1]!.focus();
      openTerminalPanel();
      shell.focus();
      if (c.remount) {
        areas[0]!.parentElement!.remove();
        areas = composer('task:1', 2);
      }
      closeTerminalPanel();
      expect(document.activeElement, c.name).toBe(areas[c.expectBox]);
    }
  });

  it('reach the box a chat draws anew in the redraw the closing causes', async () => {
    const areas = composer('task:1', 2);
    const shell = panel();
    areas[1]!.focus();
    openTerminalPanel();
    shell.focus();
    closeTerminalPanel();
    expect(document.activeElement).toBe(areas[1]);
    // The redraw after the close puts a new box where the focused one was.
    areas[0]!.parentElement!.remove();
    const drawn = composer('task:1', 2);
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    expect(document.activeElement).toBe(drawn[1]);
  });

  it('leave the panel when nothing outside it had them', () => {
    const shell = panel();
    openTerminalPanel();
    shell.focus();
    closeTerminalPanel();
    expect(document.activeElement).toBe(document.body);
  });
});
