// The group chats' mirrored state and the rules that keep it: transcript records upserted by
// id in ordinal order, the run status followed from records and member events, each member's
// live reply segments and open question or prompt. Pure functions over plain records, used
// by the window-wide handlers and the group chat views.

export interface GroupSegment {
  kind: 'text' | 'tool';
  text?: string;
  toolUseId?: string;
  name?: string;
  input?: unknown;
  status?: string;
  result?: string;
  isError?: boolean;
  /** A live run only: the backend's error note about the reply that this run shows. */
  note?: string;
}

export interface GroupMessage {
  id: number;
  groupId: number;
  ordinal: number;
  authorKind: 'user' | 'member' | 'system';
  authorMemberId: string | null;
  content: string;
  mentions: string[];
  status: string | null;
  createdAt: string;
  thinking: string | null;
  segments: GroupSegment[] | null;
  thinkingStartedAtMs?: number;
  thinkingEndedAtMs?: number;
}

export interface GroupRuntimeStatus {
  running: string[];
  waiting: string[];
  queued: string[];
  idle: boolean;
}

export type GroupPending =
  | { kind: 'ask'; requestId: string; questions: unknown }
  | { kind: 'permission'; requestId: string; toolName: string; input: unknown };

export const idleStatus = (): GroupRuntimeStatus => ({ running: [], waiting: [], queued: [], idle: true });

const sorted = (xs: string[]) => [...new Set(xs)].sort();
const withIdle = (s: GroupRuntimeStatus): GroupRuntimeStatus => ({ ...s, idle: s.running.length === 0 && s.queued.length === 0 });

export function isGroupMessage(x: unknown): x is GroupMessage {
  const m = x as GroupMessage;
  return typeof m === 'object' && m !== null && typeof m.id === 'number' && typeof m.ordinal === 'number';
}

/** A record with a held id replaces it (keeping the window's own thinking times); a new one lands in ordinal order. */
export function upsertRecord(list: GroupMessage[] | undefined, rec: GroupMessage): GroupMessage[] {
  const held = list ?? [];
  const i = held.findIndex((m) => m.id === rec.id);
  if (i >= 0) {
    const next = [...held];
    const old = held[i]!;
    next[i] = { ...rec, thinkingStartedAtMs: old.thinkingStartedAtMs, thinkingEndedAtMs: old.thinkingEndedAtMs };
    return next;
  }
  return [...held, rec].sort((a, b) => a.ordinal - b.ordinal);
}

/** A fetched transcript over what is held: fetched records win, except a held record of a running reply (it carries the streamed text). */
export function mergeFetched(held: GroupMessage[] | undefined, fetched: GroupMessage[]): GroupMessage[] {
  const byId = new Map<number, GroupMessage>();
  for (const m of held ?? []) byId.set(m.id, m);
  for (const f of fetched) {
    const h = byId.get(f.id);
    byId.set(f.id, h && f.status === 'running' ? h : f);
  }
  return [...byId.values()].sort((a, b) => a.ordinal - b.ordinal);
}

/** The run status as a member's record shows it. */
export function mirrorRecord(status: GroupRuntimeStatus | undefined, rec: GroupMessage): GroupRuntimeStatus {
  const s = status ?? idleStatus();
  if (rec.authorKind !== 'member' || !rec.authorMemberId) return s;
  const m = rec.authorMemberId;
  if (rec.status === 'running') return { ...s, running: sorted([...s.running, m]), idle: false };
  return withIdle({ ...s, running: s.running.filter((x) => x !== m), waiting: s.waiting.filter((x) => x !== m) });
}

type Event = { kind?: string; text?: string; level?: string | null; parentToolUseId?: string | null; tool_use_id?: string; name?: string; input?: unknown; content?: string; is_error?: boolean; request_id?: string; questions?: unknown; tool_name?: string };

const topLevel = (e: Event) => !e.parentToolUseId;

export function mirrorEvent(status: GroupRuntimeStatus | undefined, member: string, e: Event): GroupRuntimeStatus {
  const s = status ?? idleStatus();
  const add = (xs: string[]) => sorted([...xs, member]);
  const drop = (xs: string[]) => xs.filter((x) => x !== member);
  switch (e.kind) {
    case 'assistant_text':
    case 'thinking':
    case 'tool_use':
      return topLevel(e) ? withIdle({ ...s, queued: drop(s.queued), running: add(s.running) }) : s;
    case 'permission_request':
    case 'ask_user_question':
      return withIdle({ ...s, running: add(s.running), waiting: add(s.waiting) });
    case 'interaction_resolved':
      return { ...s, waiting: drop(s.waiting) };
    case 'result':
      return withIdle({ running: drop(s.running), waiting: drop(s.waiting), queued: drop(s.queued), idle: true });
    default:
      return s;
  }
}

/** The member's live segments after one event. */
export function applySegments(segments: GroupSegment[] | undefined, e: Event): GroupSegment[] {
  const segs = segments ?? [];
  if (!topLevel(e)) return segs;
  if (e.kind === 'assistant_text') {
    const last = segs[segs.length - 1];
    if (last && last.kind === 'text' && last.note === undefined) return [...segs.slice(0, -1), { ...last, text: (last.text ?? '') + (e.text ?? '') }];
    return [...segs, { kind: 'text', text: e.text ?? '' }];
  }
  if (e.kind === 'tool_use') return [...segs, { kind: 'tool', toolUseId: e.tool_use_id, name: e.name, input: e.input, status: 'running', isError: false }];
  if (e.kind === 'tool_result') {
    const i = segs.findIndex((x) => x.kind === 'tool' && x.status === 'running' && x.toolUseId === e.tool_use_id);
    if (i < 0) return segs;
    const next = [...segs];
    next[i] = { ...segs[i]!, status: e.is_error ? 'err' : 'ok', result: e.content, isError: !!e.is_error };
    return next;
  }
  // An error note about the member's reply (one the backend could not store) shows in the
  // reply itself, after what it said so far, until the stored record replaces it.
  if (e.kind === 'system_note' && e.level === 'error' && e.text) return [...segs, { kind: 'text', text: `\n\n⚠️ ${e.text}`, note: e.text }];
  return segs;
}

/** The member's running record with the streamed text and thinking added. */
export function applyToRunning(list: GroupMessage[] | undefined, member: string, e: Event, nowMs: number): GroupMessage[] | undefined {
  if (!list || !topLevel(e) || (e.kind !== 'assistant_text' && e.kind !== 'thinking')) return list;
  let i = -1;
  for (let k = list.length - 1; k >= 0; k--) {
    if (list[k]!.authorMemberId === member && list[k]!.status === 'running') {
      i = k;
      break;
    }
  }
  if (i < 0) return list;
  const m = list[i]!;
  const next = [...list];
  next[i] =
    e.kind === 'assistant_text'
      ? { ...m, content: m.content + (e.text ?? '') }
      : { ...m, thinking: (m.thinking ?? '') + (e.text ?? ''), thinkingStartedAtMs: m.thinkingStartedAtMs ?? nowMs, thinkingEndedAtMs: nowMs };
  return next;
}

/** The member's open interaction after one event. */
export function applyPending(current: GroupPending | undefined, e: Event): GroupPending | undefined {
  if (e.kind === 'ask_user_question') return { kind: 'ask', requestId: String(e.request_id ?? ''), questions: e.questions };
  if (e.kind === 'permission_request') return { kind: 'permission', requestId: String(e.request_id ?? ''), toolName: String(e.tool_name ?? ''), input: e.input };
  if (e.kind === 'interaction_resolved') return current && current.requestId === e.request_id ? undefined : current;
  return current;
}
