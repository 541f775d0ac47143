// The board view's cards, its limit and the open dialog, refreshed from the backend.
import { create } from 'zustand';
import { t as translate } from '../../i18n';
import { toast } from '../../services/toasts';
import { errorText } from '../../services/api';
import { boardApi, type BoardCard } from './api';
import { newErrors } from './model';

export interface BoardState {
  cards: BoardCard[];
  loaded: boolean;
  maxConcurrent: number;
  dialog: 'new' | number | null;
}

export const useBoard = create<BoardState>(() => ({ cards: [], loaded: false, maxConcurrent: 2, dialog: null }));

/** Reloads the cards and the limit; a dispatch that failed anew since the last load is told. */
export async function refreshBoard(): Promise<void> {
  try {
    const [cards, config] = await Promise.all([boardApi.listCards(), boardApi.getConfig()]);
    // A large board's answer takes a while to read; the view renders in a task of its own.
    await new Promise((r) => setTimeout(r, 0));
    const s = useBoard.getState();
    if (s.loaded) {
      const before = new Map(s.cards.map((c) => [c.id, c.lastError]));
      for (const [title, msg] of newErrors(before, cards)) toast.error(translate('board.dispatchFailed', { title, msg }));
    }
    useBoard.setState({ cards, maxConcurrent: config.maxConcurrent, loaded: true });
  } catch (e) {
    toast.error(errorText(e));
  }
}

