// Window-wide error display: uncaught errors and unhandled rejections show a bar at the top.
import { create } from 'zustand';

export interface GlobalError {
  kind: 'error' | 'unhandledrejection';
  message: string;
  stack: string;
}

export const useGlobalError = create<{ error: GlobalError | null; clear: () => void }>((set) => ({
  error: null,
  clear: () => set({ error: null }),
}));

export function reportGlobalError(kind: GlobalError['kind'], reason: unknown): void {
  const message = reason instanceof Error ? reason.message : typeof reason === 'string' ? reason : safeString(reason);
  // The browser's own layout warning is noise, not a fault of ours.
  if (message.includes('ResizeObserver loop')) return;
  const stack = reason instanceof Error ? reason.stack ?? '' : '';
  useGlobalError.setState({ error: { kind, message, stack } });
}

function safeString(v: unknown): string {
  try {
    return typeof v === 'object' ? JSON.stringify(v) : String(v);
  } catch {
    return String(v);
  }
}

export function installGlobalErrorHandlers(target: Window = window): void {
  target.addEventListener('error', (ev) => reportGlobalError('error', ev.error ?? ev.message));
  target.addEventListener('unhandledrejection', (ev) => reportGlobalError('unhandledrejection', ev.reason));
}
