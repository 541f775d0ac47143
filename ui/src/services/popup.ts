// One rule for the small pop-ups that open under a button (a branch list, a scope menu, a
// split button's menu): Escape closes the newest one open, and so does a press outside it.
// Escape taken here is marked handled, so the dialog under the pop-up stays open.
import { useEffect, useRef, type RefObject } from 'react';

type Entry = { close: () => void; box: RefObject<HTMLElement | null> };
const open: Entry[] = [];

function onKey(e: KeyboardEvent): void {
  if (e.key !== 'Escape' || e.isComposing || e.defaultPrevented) return;
  const top = open[open.length - 1];
  if (!top) return;
  e.preventDefault();
  e.stopPropagation();
  top.close();
}

function onPress(e: PointerEvent): void {
  const target = e.target instanceof Node ? e.target : null;
  // Newest first: a press inside a newer pop-up leaves the older ones as well.
  for (const entry of [...open].reverse()) {
    if (target && entry.box.current?.contains(target)) return;
    entry.close();
  }
}

function add(entry: Entry): () => void {
  if (open.length === 0) {
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('pointerdown', onPress, true);
  }
  open.push(entry);
  return () => {
    const i = open.indexOf(entry);
    if (i >= 0) open.splice(i, 1);
    if (open.length === 0) {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('pointerdown', onPress, true);
    }
  };
}

/**
 * While `isOpen`, Escape and a press outside `box` (the element holding the pop-up and the
 * button that opens it) call `close`.
 */
export function usePopup(isOpen: boolean, close: () => void, box: RefObject<HTMLElement | null>): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!isOpen) return;
    return add({ close: () => latest.current(), box });
  }, [isOpen, box]);
}
