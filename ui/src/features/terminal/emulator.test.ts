import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BLINK_IDLE_MS, TermHost } from './emulator';

describe('the terminal cursor', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('blinks after input and keeps still once left alone; out of sight it never blinks', () => {
    const host = new TermHost({ transparent: false });
    const blinking = () => host.term.options.cursorBlink;
    expect(blinking()).toBe(false);
    host.mount(document.createElement('div'), () => {});
    expect(blinking()).toBe(true);
    vi.advanceTimersByTime(BLINK_IDLE_MS - 1);
    host.term.input('a');
    vi.advanceTimersByTime(BLINK_IDLE_MS - 1);
    expect(blinking()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(blinking()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    host.term.input('b');
    expect(blinking()).toBe(true);
    host.setBlink(false);
    expect(blinking()).toBe(false);
    host.term.input('c');
    expect(blinking()).toBe(false);
    host.setBlink(true);
    expect(blinking()).toBe(true);
    host.park();
    expect(blinking()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    host.dispose();
  });
});
