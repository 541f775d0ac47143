import { describe, it, expect, beforeEach } from 'vitest';
import { placeList, startSelectPopups } from './selectPopup';

describe('a select’s own list', () => {
  it.each([
    { name: 'room below for every row: the engine’s list', anchor: { top: 100, bottom: 124 }, rows: 8, view: 800, want: null },
    { name: 'at the foot with more room above: above, as tall as its rows', anchor: { top: 640, bottom: 664 }, rows: 8, view: 800, want: { top: 640 - 2 - 200, maxHeight: 200 } },
    { name: 'a long list above: cut to the room there', anchor: { top: 300, bottom: 324 }, rows: 40, view: 400, want: { top: 8, maxHeight: 300 - 8 - 2 } },
    { name: 'more room below than above: below, scrolling', anchor: { top: 100, bottom: 124 }, rows: 40, view: 600, want: { top: 126, maxHeight: 600 - 124 - 8 - 2 } },
  ])('$name', ({ anchor, rows, view, want }) => {
    expect(placeList(anchor, rows, view)).toEqual(want);
  });

  describe('in the page', () => {
    let select: HTMLSelectElement;
    let changes: string[];
    beforeEach(() => {
      document.body.innerHTML = '';
      select = document.createElement('select');
      for (const v of ['a', 'b', 'c']) select.add(new Option(v.toUpperCase(), v));
      document.body.appendChild(select);
      changes = [];
      select.addEventListener('change', () => changes.push(select.value));
      // At the foot of an 800 px window.
      select.getBoundingClientRect = () => ({ top: 770, bottom: 792, left: 10, right: 110, width: 100, height: 22, x: 10, y: 770, toJSON: () => ({}) });
      Object.defineProperty(window, 'innerHeight', { value: 800, configurable: true });
    });

    it('opens above, picks with a click or the keys, and closes on Escape', () => {
      const stop = startSelectPopups();
      const press = () => select.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
      press();
      const list = document.querySelector<HTMLElement>('[data-testid="select-popup"]')!;
      expect(list).not.toBeNull();
      expect(parseFloat(list.style.top)).toBeLessThan(770);
      (list.children[2] as HTMLElement).click();
      expect(changes).toEqual(['c']);
      expect(document.querySelector('[data-testid="select-popup"]')).toBeNull();
      press();
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', cancelable: true }));
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
      expect(changes).toEqual(['c', 'b']);
      press();
      const esc = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
      window.dispatchEvent(esc);
      expect(esc.defaultPrevented).toBe(true);
      expect(document.querySelector('[data-testid="select-popup"]')).toBeNull();
      stop();
    });
  });
});
