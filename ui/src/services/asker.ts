// A question that a dialog drawn by the frame answers, one at a time. Asking again while a
// question is open answers the earlier one with the fallback. While no dialog is mounted (a
// view rendered on its own) every question gets the fallback at once, as the frame would
// never show it.
import { create, type StoreApi, type UseBoundStore } from 'zustand';

export interface Asker<Q, A> {
  ask(question: Q): Promise<A>;
  /** Closes the open question with this answer. */
  answer(a: A): void;
  /** The open question, for the dialog to draw and edit. */
  usePending: UseBoundStore<StoreApi<{ pending: Q | null }>>;
  /** Mounts a dialog; returns its unmount, which drops an open question unanswered. */
  attachDialog(): () => void;
}

export function createAsker<Q, A>(fallback: A): Asker<Q, A> {
  const usePending = create<{ pending: Q | null }>(() => ({ pending: null }));
  let resolver: ((a: A) => void) | null = null;
  let dialogs = 0;
  return {
    usePending,
    ask(question) {
      if (dialogs === 0) return Promise.resolve(fallback);
      resolver?.(fallback);
      return new Promise<A>((resolve) => {
        resolver = resolve;
        usePending.setState({ pending: question });
      });
    },
    answer(a) {
      const r = resolver;
      resolver = null;
      usePending.setState({ pending: null });
      r?.(a);
    },
    attachDialog() {
      dialogs++;
      return () => {
        dialogs--;
        if (dialogs > 0) return;
        resolver = null;
        usePending.setState({ pending: null });
      };
    },
  };
}
