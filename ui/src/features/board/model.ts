// The board's rules as the view applies them: the column rule, positions from neighbours,
// where a dropped card lands, the order of a column, filters and the blocked mark. Pure.
import type { BoardCard, Column } from './api';

export const COLUMNS: Column[] = ['planning', 'pending', 'in_progress', 'review', 'done'];
export const DONE_SHOWN = 10;

const ALLOWED: Record<Column, Column[]> = {
  planning: ['pending', 'done'],
  pending: ['planning', 'done'],
  in_progress: [],
  review: ['pending', 'done'],
  done: ['pending'],
};

/** Whether the window may move a card from one column to another (always within one). */
export function allowedMove(from: Column, to: Column): boolean {
  return from === to || ALLOWED[from].includes(to);
}

/** The position between two neighbours (either may be missing). */
export function positionBetween(prev: number | undefined, next: number | undefined): number {
  if (prev === undefined && next === undefined) return 1000;
  if (prev === undefined) return next! - 1000;
  if (next === undefined) return prev + 1000;
  return (prev + next) / 2;
}

/** A column's cards in their order: by position then id; done by last change, newest first. */
export function columnCards(cards: readonly BoardCard[], column: Column): BoardCard[] {
  const list = cards.filter((c) => c.column === column);
  if (column === 'done') return list.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : b.id - a.id));
  return list.sort((a, b) => a.position - b.position || a.id - b.id);
}

/** Every column's cards in their order, in one pass over the board. */
export function columnLists(cards: readonly BoardCard[]): Map<Column, BoardCard[]> {
  const out = new Map<Column, BoardCard[]>(COLUMNS.map((c) => [c, []]));
  for (const c of cards) out.get(c.column)?.push(c);
  for (const [col, list] of out) out.set(col, columnCards(list, col));
  return out;
}

export type DropTarget = { column: Column; beforeCardId?: number };

/**
 * Where a dragged card goes: its column and position, or null when the drop is refused or
 * lands where the card already is. On a card: beside it (after it when the card comes from
 * below within the same column, else before it); on a column's empty area: after its last card.
 */
export function dropPosition(cards: readonly BoardCard[], dragged: BoardCard, target: DropTarget): { column: Column; position: number } | null {
  if (target.beforeCardId === dragged.id) return null;
  if (dragged.column === 'in_progress' || target.column === 'in_progress') return null;
  if (!allowedMove(dragged.column, target.column)) return null;
  const list = columnCards(cards, target.column).filter((c) => c.id !== dragged.id);
  if (target.beforeCardId === undefined) {
    return { column: target.column, position: positionBetween(list[list.length - 1]?.position, undefined) };
  }
  const i = list.findIndex((c) => c.id === target.beforeCardId);
  if (i < 0) return null;
  const onto = list[i]!;
  if (dragged.column === target.column && dragged.position > onto.position) {
    return { column: target.column, position: positionBetween(onto.position, list[i + 1]?.position) };
  }
  return { column: target.column, position: positionBetween(list[i - 1]?.position, onto.position) };
}

export interface Filters {
  workspaceId: number | null;
  tag: string | null;
  priority: string | null;
}

export function visible(card: BoardCard, hits: readonly number[] | null, f: Filters): boolean {
  if (hits && !hits.includes(card.id)) return false;
  if (f.workspaceId !== null && card.workspaceId !== f.workspaceId) return false;
  if (f.tag !== null && !card.tags.includes(f.tag)) return false;
  if (f.priority !== null && card.priority !== f.priority) return false;
  return true;
}

/** The titles of the existing prerequisites not done yet, for a pending card; else none. */
export function blockers(card: BoardCard, cards: readonly BoardCard[] | ReadonlyMap<number, BoardCard>): string[] {
  if (card.column !== 'pending') return [];
  const find = (id: number) => ('get' in cards ? cards.get(id) : cards.find((c) => c.id === id));
  return card.dependsOn.map(find).filter((c): c is BoardCard => !!c && c.column !== 'done').map((c) => c.title);
}

/** Pointer travel after which a press on a card becomes a drag. */
export const DRAG_START_PX = 6;

/** Whether a press that moved by (dx, dy) has become a drag. */
export const dragStarted = (dx: number, dy: number): boolean => Math.hypot(dx, dy) >= DRAG_START_PX;

/** Height of one card's slot in a column (the card and the gap below it), in pixels. */
export const TILE_SLOT_PX = 92;

/**
 * The cards of a column to mount for a scroll position: those on screen and a few screens'
 * worth around them, as [first, end). Columns scroll through thousands of cards.
 */
export function windowOf(count: number, scrollTop: number, height: number, slot = TILE_SLOT_PX, overscan = 8): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / slot) - overscan);
  const end = Math.min(count, Math.ceil((scrollTop + Math.max(height, slot)) / slot) + overscan);
  return [Math.min(first, end), end];
}

export const allTags = (cards: readonly BoardCard[]): string[] => [...new Set(cards.flatMap((c) => c.tags))].sort();

/** Cards whose dispatch failed anew since the last refresh: [title, error]. */
export function newErrors(before: ReadonlyMap<number, string | null>, cards: readonly BoardCard[]): Array<[string, string]> {
  return cards.filter((c) => c.lastError && c.lastError !== before.get(c.id)).map((c) => [c.title, c.lastError!]);
}

export type TranscriptItem = { kind: 'message'; role: 'user' | 'assistant'; text: string } | { kind: 'fold'; count: number; names: string[] };

/** A task's history as the card dialog shows it: messages, with each run of the steps between them folded. */
export function foldTranscript(entries: readonly unknown[]): TranscriptItem[] {
  const out: TranscriptItem[] = [];
  for (const raw of entries) {
    const e = (raw ?? {}) as { role?: unknown; text?: unknown; name?: unknown };
    if ((e.role === 'user' || e.role === 'assistant') && typeof e.text === 'string' && e.text !== '') {
      out.push({ kind: 'message', role: e.role, text: e.text });
      continue;
    }
    if (e.role === 'user' || e.role === 'assistant') continue;
    const last = out[out.length - 1];
    const name = typeof e.name === 'string' && e.name ? e.name : String(e.role ?? '');
    if (last && last.kind === 'fold') {
      last.count += 1;
      last.names.push(name);
    } else {
      out.push({ kind: 'fold', count: 1, names: [name] });
    }
  }
  return out;
}
