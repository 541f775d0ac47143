import { beforeEach, describe, expect, it, vi } from 'vitest';

// jsdom draws nothing; the emulator's colour helper asks for a canvas when it loads.
vi.hoisted(() => {
  HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
});
const opened = vi.hoisted(() => ({ tabs: [] as string[], handler: null as null | ((e: MouseEvent, uri: string) => void) }));
vi.mock('@xterm/addon-web-links', () => ({
  WebLinksAddon: class {
    constructor(handler: (e: MouseEvent, uri: string) => void) {
      opened.handler = handler;
    }
    activate(): void {}
    dispose(): void {}
  },
}));
vi.mock('../browser/store', () => ({ openBrowserTab: (uri: string) => opened.tabs.push(uri) }));

import { TermHost, isLinkClick } from './emulator';

const press = (button: number, x: number, y: number) => ({ button, x, y });

describe('a terminal link', () => {
  beforeEach(() => {
    opened.tabs = [];
  });

  it('opens on a primary click released where it was pressed, not on another button or a drag', () => {
    const cases: Array<{ name: string; down: ReturnType<typeof press> | null; up: ReturnType<typeof press>; opens: boolean }> = [
      { name: 'primary click', down: press(0, 10, 10), up: press(0, 10, 10), opens: true },
      { name: 'a hand that shakes a little', down: press(0, 10, 10), up: press(0, 13, 7), opens: true },
      { name: 'right click', down: press(2, 10, 10), up: press(2, 10, 10), opens: false },
      { name: 'middle click', down: press(1, 10, 10), up: press(1, 10, 10), opens: false },
      { name: 'drag along the link', down: press(0, 10, 10), up: press(0, 60, 10), opens: false },
      { name: 'drag down and back onto it', down: press(0, 10, 10), up: press(0, 10, 30), opens: false },
      { name: 'no press seen', down: null, up: press(0, 10, 10), opens: false },
    ];
    for (const c of cases) expect(isLinkClick(c.down, c.up), c.name).toBe(c.opens);
  });

  it("is opened by the terminal's link handler only after a plain click on its element", () => {
    const host = new TermHost({ transparent: false });
    const at = (type: string, button: number, x: number) =>
      new MouseEvent(type, { button, clientX: x, clientY: 5, bubbles: true, cancelable: true });
    const uri = 'http://127.0.0.1:5173/page';
    const cases: Array<[string, number, number, number, boolean]> = [
      ['right click', 2, 20, 20, false],
      ['drag', 0, 20, 90, false],
      ['primary click', 0, 20, 20, true],
    ];
    for (const [name, button, from, to, opens] of cases) {
      opened.tabs = [];
      host.el.dispatchEvent(at('mousedown', button, from));
      opened.handler!(at('mouseup', button, to), uri);
      expect(opened.tabs, name).toEqual(opens ? [uri] : []);
    }
    host.dispose();
  });
});
