// A size the user drags: stored, clamped, written back as a decimal string.
import { useCallback, useEffect, useRef, useState } from 'react';
import { readSize, writeRaw } from '../services/prefs';

export interface ResizerSpec {
  initial: number;
  min: number;
  max: number;
  storageKey?: string;
  axis: 'x' | 'y';
  /** x: from the left unless 'right'; y: from the bottom unless 'top'. */
  from?: 'left' | 'right' | 'top' | 'bottom';
}

export function clampSize(v: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, v));
}

/** The size while dragging: the pointer's distance from the measuring edge, clamped. */
export function sizeFromPointer(spec: ResizerSpec, clientX: number, clientY: number, win: { width: number; height: number }): number {
  const from = spec.from ?? (spec.axis === 'x' ? 'left' : 'bottom');
  const d =
    from === 'left' ? clientX : from === 'right' ? win.width - clientX : from === 'top' ? clientY : win.height - clientY;
  return clampSize(d, spec.min, spec.max);
}

export function useResizer(spec: ResizerSpec): { size: number; dragging: boolean; onPointerDown: (e: React.PointerEvent) => void } {
  const [size, setSize] = useState(() => readSize(spec.storageKey, spec.initial, spec.min, spec.max));
  const [dragging, setDragging] = useState(false);
  const specRef = useRef(spec);
  specRef.current = spec;

  useEffect(() => {
    if (spec.storageKey) writeRaw(spec.storageKey, String(size));
  }, [size, spec.storageKey]);

  const onPointerDown = useCallback((e: React.PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const target = e.currentTarget as HTMLElement;
    try {
      target.setPointerCapture(e.pointerId);
    } catch {
      /* capture is a nicety */
    }
    const body = document.body.style;
    const prevCursor = body.cursor;
    const prevSelect = body.userSelect;
    body.cursor = specRef.current.axis === 'x' ? 'col-resize' : 'row-resize';
    body.userSelect = 'none';
    setDragging(true);
    const move = (ev: PointerEvent) =>
      setSize(sizeFromPointer(specRef.current, ev.clientX, ev.clientY, { width: window.innerWidth, height: window.innerHeight }));
    const end = () => {
      body.cursor = prevCursor;
      body.userSelect = prevSelect;
      setDragging(false);
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      window.removeEventListener('blur', end);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    window.addEventListener('blur', end);
  }, []);

  return { size, dragging, onPointerDown };
}
