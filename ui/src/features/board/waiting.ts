// Which cards' tasks wait for the user: a permission or a question of the task is open. The
// listing says so for every card when the board loads or refreshes; in between, the events of
// the tasks the board follows (cards in progress or in review) keep it current.
import { useEffect, useState } from 'react';
import { onTaskEvent } from '../../services/api';
import type { BoardCard } from './api';

/** Open prompts per task; the listing's word stands as one prompt of unknown id. */
export type Waiting = ReadonlyMap<number, ReadonlySet<string>>;

const FROM_LISTING = '';

export function waitingFromListing(cards: BoardCard[]): Waiting {
  const out = new Map<number, ReadonlySet<string>>();
  for (const c of cards) if (c.taskId !== null && c.taskWaiting) out.set(c.taskId, new Set([FROM_LISTING]));
  return out;
}

/** The prompts after one display event of a task; the same map when nothing changed. */
export function nextWaiting(w: Waiting, taskId: number, ev: { kind?: unknown; request_id?: unknown }): Waiting {
  const open = w.get(taskId);
  const id = typeof ev.request_id === 'string' ? ev.request_id : FROM_LISTING;
  const put = (set: ReadonlySet<string> | null): Waiting => {
    const out = new Map(w);
    if (set && set.size > 0) out.set(taskId, set);
    else out.delete(taskId);
    return out;
  };
  switch (ev.kind) {
    case 'permission_request':
    case 'ask_user_question':
      return open?.has(id) ? w : put(new Set([...(open ?? []), id]));
    case 'interaction_resolved': {
      if (!open) return w;
      // The listing's prompt has no id: any answer settles it.
      const rest = new Set(open);
      rest.delete(id);
      rest.delete(FROM_LISTING);
      return put(rest);
    }
    case 'result':
    case 'user_send_canceled':
      return open ? put(null) : w;
    default:
      return w;
  }
}

/** Tasks the board follows: those of cards the dispatcher runs or that wait for review. */
export function followedTasks(cards: BoardCard[]): number[] {
  const ids = new Set<number>();
  for (const c of cards) if (c.taskId !== null && (c.column === 'in_progress' || c.column === 'review')) ids.add(c.taskId);
  return [...ids].sort((a, b) => a - b);
}

export function useWaitingTasks(cards: BoardCard[]): Waiting {
  const [waiting, setWaiting] = useState<Waiting>(() => waitingFromListing(cards));
  useEffect(() => setWaiting(waitingFromListing(cards)), [cards]);
  const key = followedTasks(cards).join(',');
  useEffect(() => {
    if (!key) return;
    const subs = key.split(',').map((s) => {
      const taskId = Number(s);
      return onTaskEvent(taskId, (ev) => setWaiting((w) => nextWaiting(w, taskId, ev as { kind?: unknown; request_id?: unknown })));
    });
    return () => {
      for (const p of subs) void p.then((u) => u()).catch(() => {});
    };
  }, [key]);
  return waiting;
}
