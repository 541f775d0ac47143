import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, screen, act } from '@testing-library/react';
import { installGlobalErrorHandlers, useGlobalError } from '../services/errors';
import { GlobalErrorBar } from './GlobalErrorBar';
import { ErrorBoundary } from './Root';
import { useApp } from '../services/store';

beforeEach(() => useGlobalError.setState({ error: null }));

describe('global error bar', () => {
  const target = new EventTarget() as unknown as Window;
  installGlobalErrorHandlers(target);
  const fire = (ev: Event) => act(() => void target.dispatchEvent(ev));
  const errorEvent = (error: unknown, message = '') => Object.assign(new Event('error'), { error, message });
  const rejection = (reason: unknown) => Object.assign(new Event('unhandledrejection'), { reason });

  it('an uncaught error shows its kind, message and stack at the top; a later one replaces it', () => {
    const { container } = render(<GlobalErrorBar />);
    const e = new Error('boom');
    e.stack = 'Error: boom\n    at here.ts:1';
    fire(errorEvent(e));
    const bar = container.querySelector('#global-error-bar')!;
    expect(bar.textContent).toBe('[error] boom\nError: boom\n    at here.ts:1');
    fire(rejection('backend said no'));
    expect(container.querySelector('#global-error-bar')!.textContent).toBe('[unhandledrejection] backend said no\n');
  });

  it.each([
    { name: 'an error event with only a message', ev: () => errorEvent(undefined, 'Script error.'), want: '[error] Script error.\n' },
    { name: 'a rejection with an object', ev: () => rejection({ code: 7 }), want: '[unhandledrejection] {"code":7}\n' },
  ])('$name', ({ ev, want }) => {
    const { container } = render(<GlobalErrorBar />);
    fire(ev());
    expect(container.querySelector('#global-error-bar')!.textContent).toBe(want);
  });

  it.each([
    { name: 'as an error', ev: () => errorEvent(new Error('ResizeObserver loop completed with undelivered notifications.')) },
    { name: 'as a message', ev: () => errorEvent(undefined, 'ResizeObserver loop limit exceeded') },
  ])('the browser’s ResizeObserver loop warning shows no bar ($name)', ({ ev }) => {
    const { container } = render(<GlobalErrorBar />);
    fire(ev());
    expect(container.querySelector('#global-error-bar')).toBeNull();
  });
});

describe('crash screen', () => {
  function Broken(): never {
    throw new Error('render failed');
  }
  it('a rendering failure below the root shows the crash text, the message and the stacks, and logs it', () => {
    useApp.setState({ locale: 'zh' });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    const screenEl = screen.getByTestId('crash-screen');
    expect(screenEl.textContent).toContain('界面崩溃了');
    expect(screenEl.textContent).toContain('render failed');
    expect(screenEl.textContent).toContain('Broken');
    expect(log.mock.calls.some((c) => c[0] === 'UI crashed:')).toBe(true);
    log.mockRestore();
  });
});
