// The board commands and the event that tells the board to refresh.
import { invoke, subscribe, type Unsubscribe } from '../../services/api';

export type Column = 'planning' | 'pending' | 'in_progress' | 'review' | 'done';
export type Priority = 'high' | 'medium' | 'low';

export interface BoardCard {
  id: number;
  title: string;
  description: string;
  column: Column;
  position: number;
  priority: Priority;
  dueDate: string | null;
  tags: string[];
  workspaceId: number;
  useWorktree: boolean;
  cliKind: string;
  cliConfig: Record<string, unknown> | null;
  taskId: number | null;
  lastError: string | null;
  dependsOn: number[];
  queuedComments: number;
  taskWorktreePath: string | null;
  createdAt: string;
  updatedAt: string;
  /** The listing's word on whether the card's task waits for the user's answer now. */
  taskWaiting?: boolean;
}

export interface BoardComment {
  id: number;
  cardId: number;
  body: string;
  createdAt: string;
  deliveredAt: string | null;
}

export interface CardInput {
  title: string;
  description: string;
  column: Column;
  priority: Priority;
  dueDate: string | null;
  tags: string[];
  workspaceId: number;
  useWorktree: boolean;
  cliKind: string;
  cliConfig: Record<string, unknown> | null;
}

export const boardApi = {
  listCards: () => invoke<BoardCard[]>('board_list_cards'),
  getConfig: () => invoke<{ maxConcurrent: number }>('board_get_config'),
  setMaxConcurrent: (max: number) => invoke<null>('board_set_max_concurrent', { max }),
  createCard: (input: CardInput) => invoke<BoardCard>('board_create_card', { input }),
  updateCard: (cardId: number, input: CardInput) => invoke<null>('board_update_card', { cardId, input }),
  deleteCard: (cardId: number) => invoke<null>('board_delete_card', { cardId }),
  moveCard: (cardId: number, toColumn: Column, position: number) => invoke<null>('board_move_card', { cardId, toColumn, position }),
  confirmCard: (cardId: number) => invoke<null>('board_confirm_card', { cardId }),
  addComment: (cardId: number, body: string, moveToPending: boolean) => invoke<BoardComment>('board_add_comment', { cardId, body, moveToPending }),
  listComments: (cardId: number) => invoke<BoardComment[]>('board_list_comments', { cardId }),
  addDependency: (cardId: number, dependsOnCardId: number) => invoke<null>('board_add_dependency', { cardId, dependsOnCardId }),
  removeDependency: (cardId: number, dependsOnCardId: number) => invoke<null>('board_remove_dependency', { cardId, dependsOnCardId }),
  search: (query: string) => invoke<number[]>('board_search_cards', { query }),
  newTaskConfig: () => invoke<Record<string, unknown>>('get_new_task_config'),
  history: (taskId: number) => invoke<unknown[]>('load_history', { taskId }),
};

export const onBoardChanged = (h: (e: { cardId: number | null }) => void): Promise<Unsubscribe> => subscribe('board/changed', h);
