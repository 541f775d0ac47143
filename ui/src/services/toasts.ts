// Notifications at the top right. A loading toast is replaced in place by a later toast
// with the same id.
import { create } from 'zustand';

export type ToastKind = 'success' | 'info' | 'warning' | 'error' | 'loading' | 'message';
export interface Toast {
  id: string;
  kind: ToastKind;
  title: string;
  description?: string;
}

interface ToastState {
  toasts: Toast[];
  push: (t: Omit<Toast, 'id'> & { id?: string }) => string;
  dismiss: (id: string) => void;
}

let seq = 0;
const timers = new Map<string, ReturnType<typeof setTimeout>>();

export const useToasts = create<ToastState>((set, get) => ({
  toasts: [],
  push: (t) => {
    const id = t.id ?? `toast-${++seq}`;
    const toast: Toast = { ...t, id };
    set((s) => {
      const i = s.toasts.findIndex((x) => x.id === id);
      if (i < 0) return { toasts: [...s.toasts, toast].slice(-6) };
      const next = [...s.toasts];
      next[i] = toast;
      return { toasts: next };
    });
    const old = timers.get(id);
    if (old) clearTimeout(old);
    if (toast.kind !== 'loading') timers.set(id, setTimeout(() => get().dismiss(id), toast.kind === 'error' ? 8000 : 4000));
    return id;
  },
  dismiss: (id) => {
    timers.delete(id);
    set((s) => ({ toasts: s.toasts.filter((x) => x.id !== id) }));
  },
}));

export const toast = {
  success: (title: string, description?: string, id?: string) => useToasts.getState().push({ kind: 'success', title, description, id }),
  info: (title: string, description?: string, id?: string) => useToasts.getState().push({ kind: 'info', title, description, id }),
  warning: (title: string, description?: string) => useToasts.getState().push({ kind: 'warning', title, description }),
  error: (title: string, description?: string, id?: string) => useToasts.getState().push({ kind: 'error', title, description, id }),
  loading: (title: string, id?: string) => useToasts.getState().push({ kind: 'loading', title, id }),
  message: (title: string, description?: string) => useToasts.getState().push({ kind: 'message', title, description }),
};
