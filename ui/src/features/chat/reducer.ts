// Turns a task's display events and loaded history entries into conversation rows. Pure: the
// store feeds it one event (or one batch) at a time, the tests feed it recorded streams.
import type { AskedAnswer, Conversation, Pending, Row, SubAgentChange, ToolStatus, WorkflowRun } from './model';
import { emptyConversation } from './model';
import { fromWireSegments, type ComposerSegment } from './segments';
import { cliNotFound, inWindowLanguage, type CliNotFound } from '../../services/backendTexts';
import { subAgentFamily } from '../../services/families';
import { holdsNoAnswer, questionOutcome } from './toolView';

export type Translate = (key: string, params?: Record<string, unknown>) => string;

/** A display event as it arrives on `event/<taskId>`. */
export type Ev = { kind: string; [k: string]: unknown };

let seq = 0;
const rid = (): string => `r${(seq++).toString(36)}`;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const optStr = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const optNum = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const parentOf = (e: Record<string, unknown>): string | null => {
  const p = e.parentToolUseId;
  return typeof p === 'string' && p !== '' ? p : null;
};

export const COMPACTED_NOTE_KEY = 'chat.note.compacted';
// The backend writes its compaction note in this one language.
const COMPACTED_TEXT = '对话已压缩';
const isCompactedNote = (text: string, t: Translate) => text === COMPACTED_TEXT || text === t(COMPACTED_NOTE_KEY);
// The backend's words for an interrupted turn (its note, the tool cards it ended): shown in
// the window's language, as the note the window adds itself on a stop.
const INTERRUPTED_TEXT = '已被你中断';
const shownText = (text: string, t: Translate) => (text === INTERRUPTED_TEXT ? t('systemNote.interrupted') : text);

// Row lists.

function listOf(c: Conversation, parent: string | null): Row[] {
  return parent ? (c.nested[parent] ?? []) : c.rows;
}

function withList(c: Conversation, parent: string | null, rows: Row[]): Conversation {
  if (!parent) return { ...c, rows };
  return { ...c, nested: { ...c.nested, [parent]: rows } };
}

function push(c: Conversation, parent: string | null, row: Row): Conversation {
  return withList(c, parent, [...listOf(c, parent), row]);
}

/** Streamed fragments and finished pieces of one message grow the row they belong to. */
function appendText(c: Conversation, parent: string | null, kind: 'assistant' | 'thinking', text: string): Conversation {
  const list = listOf(c, parent);
  const last = list[list.length - 1];
  const open = parent !== null || !c.textClosed;
  if (last && last.kind === kind && open) {
    const next = list.slice(0, -1);
    next.push({ ...last, text: last.text + text });
    return withList(c, parent, next);
  }
  if (text === '') return c;
  return push(open ? c : { ...c, textClosed: false }, parent, kind === 'assistant' ? { kind, id: rid(), text } : { kind, id: rid(), text });
}

/** Replaces the tool row with that id, wherever it stands (the main list is searched from its end). */
function updateTool(c: Conversation, toolUseId: string, f: (r: Extract<Row, { kind: 'tool' }>) => Row): Conversation {
  const tryList = (list: Row[]): Row[] | null => {
    for (let i = list.length - 1; i >= 0; i--) {
      const r = list[i]!;
      if (r.kind === 'tool' && r.toolUseId === toolUseId) {
        const next = list.slice();
        next[i] = f(r);
        return next;
      }
    }
    return null;
  };
  const main = tryList(c.rows);
  if (main) return { ...c, rows: main };
  for (const [parent, list] of Object.entries(c.nested)) {
    const next = tryList(list);
    if (next) return { ...c, nested: { ...c.nested, [parent]: next } };
  }
  return c;
}

function toolStatus(result: string | null, isError: boolean): ToolStatus {
  if (result === null) return 'running';
  return isError ? 'error' : 'done';
}

function endList(list: Row[]): Row[] {
  if (!list.some((r) => r.kind === 'tool' && r.status === 'running')) return list;
  return list.map((r) => (r.kind === 'tool' && r.status === 'running' ? { ...r, status: 'ended' as const } : r));
}

/**
 * Tool cards still waiting for their result once their turn is over stop spinning: no result
 * comes after the turn's end. Without `all`, only the turns before the last user message are
 * over (a history read while its last turn may still run).
 */
export function endTools(c: Conversation, all = true): Conversation {
  let upTo = c.rows.length;
  if (!all) while (upTo > 0 && c.rows[upTo - 1]!.kind !== 'user') upTo--;
  if (upTo === 0) return c;
  const over = c.rows.slice(0, upTo);
  const head = endList(over);
  let changed = head !== over;
  const rows = changed ? [...head, ...c.rows.slice(upTo)] : c.rows;
  // A sub-agent's cards end with the card that holds them.
  const nested = { ...c.nested };
  const queue = over.flatMap((r) => (r.kind === 'tool' ? [r.toolUseId] : []));
  const seen = new Set<string>();
  while (queue.length > 0) {
    const id = queue.pop()!;
    const list = c.nested[id];
    if (seen.has(id) || !list) continue;
    seen.add(id);
    for (const r of list) if (r.kind === 'tool') queue.push(r.toolUseId);
    const next = endList(list);
    if (next !== list) [nested[id], changed] = [next, true];
  }
  return changed ? { ...c, rows, nested } : c;
}

function addNote(c: Conversation, text: string, level?: 'error'): Conversation {
  const last = c.rows[c.rows.length - 1];
  if (last && last.kind === 'note' && last.text === text && last.level === level) return c;
  return push(c, null, level ? { kind: 'note', id: rid(), text, level } : { kind: 'note', id: rid(), text });
}

/** The delay before the next try, in seconds: a tenth's precision while it is short. */
function retryDelay(ms: number | undefined): string {
  const s = (ms ?? 0) / 1000;
  return s < 10 ? s.toFixed(1) : String(Math.round(s));
}

/** One note per turn tells why the turn waits: each retry of a failed model call rewrites it. */
function retryNote(c: Conversation, e: Record<string, unknown>, t: Translate): Conversation {
  const status = optNum(e.error_status);
  const params = {
    status,
    // The CLI's error may carry a reason of this program's own (the relay's).
    error: inWindowLanguage(optStr(e.error) ?? '') || t('chat.apiRetry.unknownError'),
    n: optNum(e.attempt) ?? 0,
    m: optNum(e.max_retries) ?? 0,
    delay: retryDelay(optNum(e.retry_delay_ms)),
  };
  // What the CLI leaves out is left out of the text: Codex names no delay (its reconnections
  // follow one another at once), OpenCode no limit of its retries.
  const suffix = (status === undefined ? 'NoStatus' : '') + ((optNum(e.retry_delay_ms) ?? 0) > 0 ? '' : 'NoDelay') + (params.m > 0 ? '' : 'NoMax');
  let text = t(suffix ? `chat.apiRetry.${suffix[0]!.toLowerCase()}${suffix.slice(1)}` : 'chat.apiRetry', params);
  // A refused key never heals by retrying: say so at the first retry, and where to fix it.
  if (status === 401 || status === 403) text += `\n${t('chat.apiRetry.refusedKey', { status })}`;
  const from = Math.max(c.turnStart, 0);
  for (let i = c.rows.length - 1; i >= from; i--) {
    const r = c.rows[i]!;
    if (r.kind === 'note' && r.retry) {
      const rows = c.rows.slice();
      rows[i] = { ...r, text };
      return { ...c, rows };
    }
  }
  return push(c, null, { kind: 'note', id: rid(), text, retry: true });
}

/** The turn is over: its retry note stops counting and says that no retry follows. */
function endRetryNote(c: Conversation, t: Translate): Conversation {
  const from = Math.max(c.turnStart, 0);
  for (let i = c.rows.length - 1; i >= from; i--) {
    const r = c.rows[i]!;
    if (r.kind === 'note' && r.retry) {
      const rows = c.rows.slice();
      rows[i] = { kind: 'note', id: r.id, text: t('chat.apiRetry.ended', { text: r.text }), level: 'error' };
      return { ...c, rows };
    }
  }
  return c;
}

/**
 * How Pi, OpenCode and Codex word a provider's refusal of the key in their final error. The
 * quote a JSON-shaped error may put after statusCode is written \x22, so that a tool reading
 * this file as text sees no string open there.
 */
const REFUSED_KEY_ERROR = /^(401|403)\b|\bstatus (401|403)\b|\bstatusCode\x22?:\s*(401|403)\b/;

/** A CLI that does not retry a refused key still points to where the key is set, once a turn. */
function refusedKeyHint(c: Conversation, text: string, t: Translate): Conversation {
  const m = REFUSED_KEY_ERROR.exec(text);
  if (!m) return c;
  const hint = t('chat.apiRetry.refusedKey', { status: Number(m[1] ?? m[2] ?? m[3]) });
  const from = Math.max(c.turnStart, 0);
  if (c.rows.slice(from).some((r) => r.kind === 'note' && r.text.includes(hint))) return c;
  return addNote(c, hint, 'error');
}

/** The CLI's own answer when it has no login (Claude Code and qodercli say the same). */
export const NOT_LOGGED_IN = /^Not logged in\b.*\/login/;
/** How Claude Code words a model call that failed for good, as its reply text. */
const API_ERROR_REPLY = /^API Error\b/;

/**
 * A turn that ended in error with the CLI's failure as its last reply: that reply is shown
 * as an error row, and a missing login points to where one is set up.
 */
function markFailedReply(c: Conversation, t: Translate): Conversation {
  const i = c.rows.length - 1;
  const last = c.rows[i];
  if (!last || last.kind !== 'assistant' || i <= c.turnStart) return c;
  const text = last.text.trim();
  const loggedOut = NOT_LOGGED_IN.test(text);
  if (!loggedOut && !API_ERROR_REPLY.test(text)) return c;
  const rows = c.rows.slice();
  rows[i] = { kind: 'note', id: last.id, text, level: 'error' };
  const marked = { ...c, rows };
  return loggedOut ? addLoginPointer(marked, t) : marked;
}

/**
 * A start refused because the family's CLI was not found: one short reason in the window's
 * language, the places searched kept behind it.
 */
function addCliMissing(c: Conversation, missing: CliNotFound, t: Translate): Conversation {
  const params = { product: missing.product, bin: missing.bin };
  const text = t(missing.configured ? 'chat.cliMissing.configured' : 'chat.cliMissing', params);
  const last = c.rows[c.rows.length - 1];
  if (last && last.kind === 'note' && last.text === text) return c;
  const row: Row = missing.configured
    ? { kind: 'note', id: rid(), text, level: 'error', action: 'cli', detail: missing.searched, configured: true }
    : { kind: 'note', id: rid(), text, level: 'error', action: 'cli', detail: missing.searched };
  return push(c, null, row);
}

/**
 * A note shown as an error: live, and kept with the turn it ended in a loaded history. A missing
 * CLI reads as its short reason, a missing login and a refused key point to where they are set.
 */
function addErrorNote(c: Conversation, text: string, t: Translate): Conversation {
  const missing = cliNotFound(text);
  if (missing) return addCliMissing(c, missing, t);
  const noted = addNote(c, text, 'error');
  return refusedKeyHint(NOT_LOGGED_IN.test(text.trim()) ? addLoginPointer(noted, t) : noted, text, t);
}

/** Where a CLI without a login gets one: its providers page and its login, as buttons. */
function addLoginPointer(c: Conversation, t: Translate): Conversation {
  const text = t('chat.notLoggedIn');
  const last = c.rows[c.rows.length - 1];
  if (last && last.kind === 'note' && last.text === text) return c;
  return push(c, null, { kind: 'note', id: rid(), text, level: 'error', action: 'login' });
}

// Prompts waiting for the user.

/** The note that replaces a settled prompt in the conversation. */
export function resolutionNote(p: Pending, how: { answers?: unknown; behavior?: string }, t: Translate): string {
  if (p.type === 'question') {
    if (how.behavior === 'discuss') return t('chat.question.discussed');
    if (how.behavior === 'cancel' || how.behavior === 'deny') return t('chat.question.expired');
    return t('chat.question.answered');
  }
  return permissionNote(p.toolName, how.behavior, t);
}

/** The note of a permission's answer: the live one, and the one a loaded history keeps. */
function permissionNote(tool: string, behavior: string | undefined, t: Translate): string {
  switch (behavior) {
    case 'allow':
    case 'allow_always':
      return t('chat.perm.allowedNote', { tool });
    case 'cancel':
      return t('chat.perm.expiredNote', { tool });
    default:
      return t('chat.perm.deniedNote', { tool });
  }
}

/** The note of a kept answer in a loaded history: an option chosen on an agent's card of choices, or the answer. */
function keptAnswerNote(e: Record<string, unknown>, behavior: string, t: Translate): string {
  if (typeof e.option_name !== 'string') return permissionNote(str(e.tool_name), behavior, t);
  return behavior === 'deny' ? t('chat.acp.skippedNote') : t('chat.acp.chosenNote', { name: e.option_name });
}

function addPending(c: Conversation, p: Pending): Conversation {
  return { ...c, pending: [...c.pending.filter((x) => x.requestId !== p.requestId), p] };
}

/** Settles a prompt: it leaves the waiting list and a short note takes its place. */
export function settlePending(c: Conversation, requestId: string, note: string | null): Conversation {
  if (!c.pending.some((p) => p.requestId === requestId)) return c;
  const next = { ...c, pending: c.pending.filter((p) => p.requestId !== requestId) };
  return note ? addNote(next, note) : next;
}

// The backend writes a question its transcript holds no answer to in this one language.
const UNANSWERED = ' → (未答)';

/** The loaded row of a question still waiting: the transcript's picture of what the card shows. */
function unansweredRowText(questions: unknown): string | null {
  if (!Array.isArray(questions) || questions.length === 0) return null;
  const lines = questions.map((q) => (typeof q === 'object' && q !== null ? str((q as Record<string, unknown>).question) : ''));
  return ['AskUserQuestion', ...lines.map((l) => l + UNANSWERED)].join('\n');
}

function pendingOf(e: Record<string, unknown>, since: number): Pending | null {
  if (e.kind === 'ask_user_question') return { requestId: str(e.request_id), type: 'question', toolName: 'AskUserQuestion', input: null, questions: e.questions ?? null, since };
  if (e.kind === 'permission_request') return { requestId: str(e.request_id), type: 'permission', toolName: str(e.tool_name), input: e.input ?? null, questions: null, since };
  return null;
}

/** The reloaded questions without an answer, once the program has said none of them still waits: they lapsed. */
export function settleUndecided(rows: Row[]): Row[] {
  if (!rows.some((r) => r.kind === 'ask' && r.undecided)) return rows;
  return rows.map((r) => {
    if (r.kind !== 'ask' || !r.undecided) return r;
    const { undecided: _, ...settled } = r;
    return settled;
  });
}

/**
 * The prompts the agent waits on, as the backend listed them for a page that was not there
 * when they came (a reload, a second window, a lost connection). The list is the truth of
 * the moment it was made: a prompt held before and not listed was settled meanwhile, unless
 * it arrived live while the list was on its way (`arrived`). A listed question replaces the
 * transcript's unanswered row of it, as a live card never had one; an unanswered row no
 * listed question claims is of one that lapsed.
 */
export function restorePending(c: Conversation, listed: readonly Ev[], arrived: ReadonlySet<string>, now: number): Conversation {
  const before = new Map(c.pending.map((p) => [p.requestId, p]));
  const pending: Pending[] = [];
  let rows = c.rows;
  for (const e of listed) {
    const p = pendingOf(e as Record<string, unknown>, before.get(str(e.request_id))?.since ?? now);
    if (!p || p.requestId === '' || pending.some((x) => x.requestId === p.requestId)) continue;
    pending.push(p);
    const text = p.type === 'question' ? unansweredRowText(p.questions) : null;
    if (text === null) continue;
    for (let i = rows.length - 1; i >= 0; i--) {
      const r = rows[i]!;
      if (r.kind !== 'ask' || r.text !== text) continue;
      rows = [...rows.slice(0, i), ...rows.slice(i + 1)];
      break;
    }
  }
  for (const p of c.pending) if (arrived.has(p.requestId) && !pending.some((x) => x.requestId === p.requestId)) pending.push(p);
  rows = settleUndecided(rows);
  const same = rows === c.rows && pending.length === c.pending.length && pending.every((p, i) => p === c.pending[i]);
  return same ? c : { ...c, rows, pending, version: c.version + 1 };
}

// Workflow runs and sub-agents.

function patchRun(c: Conversation, toolUseId: string, f: (r: WorkflowRun) => WorkflowRun): Conversation {
  const run = c.workflows[toolUseId];
  if (!run) return c;
  return { ...c, workflows: { ...c.workflows, [toolUseId]: f(run) } };
}

function lifecycle(e: Record<string, unknown>, family: string): SubAgentChange {
  return {
    family,
    agentId: str(e.agent_id),
    agentType: optStr(e.agent_type),
    description: optStr(e.description),
    status: str(e.status),
    result: optStr(e.result),
    durationMs: optNum(e.duration_ms),
    tokens: optNum(e.tokens),
    toolUses: optNum(e.tool_uses),
    error: optStr(e.error),
  };
}

/** Merges runs rebuilt from disk: a run already known by its tool-use id is kept. */
export function mergeWorkflowRuns(c: Conversation, runs: unknown): Conversation {
  if (!Array.isArray(runs) || runs.length === 0) return c;
  const workflows = { ...c.workflows };
  for (const r of runs) {
    if (typeof r !== 'object' || r === null) continue;
    const run = r as WorkflowRun;
    if (typeof run.toolUseId !== 'string' || workflows[run.toolUseId]) continue;
    workflows[run.toolUseId] = { ...run, phases: run.phases ?? [], agents: run.agents ?? [] };
  }
  return { ...c, workflows };
}

// Turns.

export interface TurnStart {
  text: string;
  segments: ComposerSegment[];
  now: number;
  scheduled?: boolean;
}

/** Appends the user's message and opens a turn. */
export function startTurn(c: Conversation, turn: TurnStart): Conversation {
  let ordinal = 0;
  for (const r of c.rows) if (r.kind === 'user') ordinal++;
  const m = /^\/(\S+)/.exec(turn.text.trim());
  const row: Row = { kind: 'user', id: rid(), text: turn.text, segments: turn.segments, ordinal, startedAt: turn.now, endedAt: null, scheduled: turn.scheduled || undefined };
  return { ...c, rows: [...c.rows, row], turnStart: c.rows.length, turnCommand: m ? m[1]! : null, compacted: false, version: c.version + 1 };
}

/** Rows the current turn has produced after its user message. */
export function rowsSinceTurnStart(c: Conversation): number {
  if (c.turnStart < 0) return c.rows.length;
  return c.rows.length - c.turnStart;
}

/** Takes back the turn that began with the user message of that ordinal; answers its segments. */
export function withdrawTurn(c: Conversation, ordinal: number): { conv: Conversation; segments: ComposerSegment[] | null; text: string } {
  const at = c.rows.findIndex((r) => r.kind === 'user' && r.ordinal === ordinal);
  if (at < 0) return { conv: c, segments: null, text: '' };
  const row = c.rows[at] as Extract<Row, { kind: 'user' }>;
  return {
    conv: { ...c, rows: c.rows.slice(0, at), turnStart: -1, turnCommand: null, version: c.version + 1 },
    segments: row.segments,
    text: row.text,
  };
}

/** Cuts the conversation before the user row with that ordinal (an edit resends from there). */
export function cutAtOrdinal(c: Conversation, ordinal: number): Conversation {
  const at = c.rows.findIndex((r) => r.kind === 'user' && r.ordinal === ordinal);
  if (at < 0) return c;
  return { ...c, rows: c.rows.slice(0, at), pending: [], turnStart: -1, version: c.version + 1 };
}

function endTurn(c: Conversation, now: number): Conversation {
  if (c.turnStart < 0) return c;
  const row = c.rows[c.turnStart];
  if (!row || row.kind !== 'user' || row.endedAt !== null) return c;
  const rows = c.rows.slice();
  rows[c.turnStart] = { ...row, endedAt: now };
  return { ...c, rows };
}

// Events.

export interface ApplyOptions {
  t: Translate;
  now: number;
}

/** Applies one display event. Unknown kinds and kinds the view does not show leave it unchanged. */
export function applyEvent(c0: Conversation, ev: Ev, o: ApplyOptions): Conversation {
  const e = ev as Record<string, unknown>;
  const parent = parentOf(e);
  let c = c0;
  switch (ev.kind) {
    // Drivers stream by sending finished pieces; a raw delta would repeat the piece that follows it.
    case 'assistant_text':
      c = appendText(c, parent, 'assistant', str(e.text));
      break;
    case 'thinking':
      c = appendText(c, parent, 'thinking', str(e.text));
      break;
    case 'tool_use': {
      const toolUseId = str(e.tool_use_id);
      const known = listOf(c, parent).some((r) => r.kind === 'tool' && r.toolUseId === toolUseId);
      c = known
        ? updateTool(c, toolUseId, (r) => ({ ...r, input: e.input, name: str(e.name) || r.name }))
        : push(c, parent, { kind: 'tool', id: rid(), toolUseId, name: str(e.name), input: e.input ?? null, result: null, isError: false, status: 'running' });
      break;
    }
    case 'tool_result': {
      const content = typeof e.content === 'string' ? e.content : e.content == null ? '' : JSON.stringify(e.content);
      const result = shownText(content, o.t);
      const isError = e.is_error === true;
      c = updateTool(c, str(e.tool_use_id), (r) => ({ ...r, result, isError, status: toolStatus(result, isError) }));
      break;
    }
    case 'sub_agent_prompt_injected':
      if (!parent) return c0;
      c = push(c, parent, { kind: 'injected', id: rid(), text: str(e.text) });
      break;
    case 'ask_user_question':
      c = addPending(c, { requestId: str(e.request_id), type: 'question', toolName: 'AskUserQuestion', input: null, questions: e.questions ?? null, since: o.now });
      break;
    case 'permission_request':
      c = addPending(c, { requestId: str(e.request_id), type: 'permission', toolName: str(e.tool_name), input: e.input ?? null, questions: null, since: o.now });
      break;
    case 'interaction_resolved': {
      const id = str(e.request_id);
      const p = c.pending.find((x) => x.requestId === id);
      if (!p) return c0;
      const how = { answers: e.answers, behavior: optStr(e.behavior) };
      // A question the user's interrupt took away leaves no note of its own: the turn's note
      // that it was interrupted says it all, whichever agent closed the card first.
      const cut = e.byInterrupt === true && p.type === 'question' && (how.behavior === 'cancel' || how.behavior === 'deny');
      c = settlePending(c, id, cut ? null : resolutionNote(p, how, o.t));
      break;
    }
    case 'result': {
      c = endRetryNote(endTools(endTurn(c, o.now)), o.t);
      if (e.is_error === true) c = markFailedReply(c, o.t);
      if (c.turnCommand === 'compact' && e.is_error !== true) c = { ...addNote(c, o.t(COMPACTED_NOTE_KEY)), compacted: true };
      c = { ...c, turnCommand: null, pending: [], textClosed: true };
      break;
    }
    case 'system_note': {
      const text = str(e.text);
      c = e.level === 'error' ? addErrorNote(c, text, o.t) : addNote(c, text);
      if (isCompactedNote(text, o.t)) c = { ...c, compacted: true };
      break;
    }
    case 'api_retry':
      c = retryNote(c, e, o.t);
      break;
    case 'checkpoint_failed': {
      const at = c.rows.findIndex((r) => r.kind === 'user' && r.ordinal === e.ord);
      if (at < 0) return c0;
      const rows = c.rows.slice();
      rows[at] = { ...(rows[at] as Extract<Row, { kind: 'user' }>), checkpointError: str(e.reason) };
      c = { ...c, rows };
      break;
    }
    case 'context_injection':
      c = push(c, null, {
        kind: 'context',
        id: rid(),
        label: str(e.label),
        source: str(e.source),
        items: Array.isArray(e.items) ? (e.items as Array<Record<string, unknown>>).map((i) => ({ name: str(i?.name), text: str(i?.text) })) : [],
        text: str(e.text),
      });
      break;
    case 'usage':
      if (typeof e.usage !== 'object' || e.usage === null) return c0;
      c = { ...c, usage: e.usage as Conversation['usage'] };
      break;
    case 'workflow_task_started': {
      const toolUseId = str(e.tool_use_id);
      c = {
        ...c,
        workflows: {
          ...c.workflows,
          [toolUseId]: { taskId: str(e.task_id), toolUseId, name: str(e.workflow_name), summary: str(e.summary), status: 'running', phases: [], agents: [], result: null, usage: null },
        },
      };
      break;
    }
    case 'workflow_task_progress':
      c = patchRun(c, str(e.tool_use_id), (r) => ({
        ...r,
        phases: Array.isArray(e.phases) ? (e.phases as WorkflowRun['phases']) : r.phases,
        agents: Array.isArray(e.agents) ? (e.agents as WorkflowRun['agents']) : r.agents,
        usage: (e.usage as WorkflowRun['usage']) ?? r.usage,
      }));
      break;
    case 'workflow_task_updated': {
      const run = Object.values(c.workflows).find((r) => r.taskId === str(e.task_id));
      if (!run) return c0;
      c = patchRun(c, run.toolUseId, (r) => ({ ...r, status: str(e.status) }));
      break;
    }
    case 'workflow_task_notification':
      c = patchRun(c, str(e.tool_use_id), (r) => ({
        ...r,
        status: str(e.status) || r.status,
        summary: str(e.summary) || r.summary,
        outputFile: optStr(e.output_file) ?? r.outputFile,
        usage: (e.usage as WorkflowRun['usage']) ?? r.usage,
        result: optStr(e.result) ?? r.result,
      }));
      break;
    default: {
      // A family whose sub-agents report their lifecycle does so in an event of its own.
      const family = subAgentFamily(ev.kind);
      if (family !== undefined) {
        const tu = optStr(e.tool_use_id);
        if (!tu) return c0;
        c = { ...c, subAgents: { ...c.subAgents, [tu]: [...(c.subAgents[tu] ?? []), lifecycle(e, family)] } };
        break;
      }
      // init, assistant_delta, thinking_delta, user_echo, control_permission, bg_task_started,
      // unknown: not shown here (other parts of the window use some of them). The agents
      // send many records nobody maps (stream bookkeeping, echoes of our own answers); a
      // row for each would bury the conversation.
      return c0;
    }
  }
  return c === c0 ? c0 : { ...c, version: c0.version + 1 };
}

export function applyEvents(c: Conversation, evs: readonly Ev[], o: ApplyOptions): Conversation {
  let out = c;
  for (const ev of evs) out = applyEvent(out, ev, o);
  return out;
}

// Loaded history.

/** A question row's answers as its family kept them apart: each question with what was chosen or written. */
function askedAnswers(v: unknown): AskedAnswer[] | null {
  if (!Array.isArray(v) || v.length === 0) return null;
  return v.map((a) => {
    const o = typeof a === 'object' && a !== null ? (a as Record<string, unknown>) : {};
    return { question: str(o.question), answers: Array.isArray(o.answers) ? o.answers.filter((x): x is string => typeof x === 'string') : [] };
  });
}

const SUB_AGENT_ROLES = new Set(['assistant', 'tool_call', 'thinking', 'sub_agent_prompt_injected']);

/** Rebuilds a conversation from `load_history`'s entries. */
export function fromHistory(entries: unknown, t: Translate): Conversation {
  let c = emptyConversation();
  if (!Array.isArray(entries)) return c;
  let ordinal = 0;
  // A line's position among the top-level lines (a sub-agent's lines are not counted): deep
  // search names the message it found by it.
  let nextChatIndex = 0;
  // The row of the user message whose turn the entries are in, as a live turn knows it.
  let turnStart = -1;
  for (const raw of entries) {
    if (typeof raw !== 'object' || raw === null) continue;
    const e = raw as Record<string, unknown>;
    const parent = parentOf(e);
    const chatIndex = parent !== null && SUB_AGENT_ROLES.has(String(e.role)) ? undefined : nextChatIndex++;
    switch (e.role) {
      case 'user': {
        const segments = fromWireSegments(e.segments);
        c = push(c, null, {
          kind: 'user',
          id: rid(),
          text: str(e.text),
          segments,
          ordinal: ordinal++,
          startedAt: optNum(e.started_at_ms) ?? null,
          endedAt: optNum(e.ended_at_ms) ?? null,
          chatIndex,
        });
        turnStart = c.rows.length - 1;
        break;
      }
      case 'assistant':
        c = push(c, parent, { kind: 'assistant', id: rid(), text: str(e.text), chatIndex });
        break;
      case 'sub_agent_prompt_injected':
        c = push(c, parent, { kind: 'injected', id: rid(), text: str(e.text) });
        break;
      case 'thinking':
        c = push(c, parent, { kind: 'thinking', id: rid(), text: str(e.text), startedAt: optNum(e.started_at_ms), endedAt: optNum(e.ended_at_ms), chatIndex });
        break;
      case 'tool_call': {
        const result = typeof e.result === 'string' ? shownText(e.result, t) : null;
        const isError = e.is_error === true;
        c = push(c, parent, { kind: 'tool', id: rid(), toolUseId: str(e.tool_use_id), name: str(e.name), input: e.input ?? null, result, isError, status: toolStatus(result, isError) });
        break;
      }
      case 'tool_ask': {
        const text = str(e.text);
        const answers = askedAnswers(e.answers);
        const row: Row = answers ? { kind: 'ask', id: rid(), text, answers } : { kind: 'ask', id: rid(), text };
        c = push(c, null, holdsNoAnswer(text) ? { ...row, undecided: true } : row);
        break;
      }
      case 'system_note':
        if (typeof e.behavior === 'string') c = push(c, null, { kind: 'note', id: rid(), text: keptAnswerNote(e, e.behavior, t) });
        // A note kept with the turn it ended, shown as the live one was.
        else if (e.level === 'error') c = { ...addErrorNote({ ...c, turnStart }, str(e.text), t), turnStart: -1 };
        else c = push(c, null, { kind: 'note', id: rid(), text: shownText(str(e.text), t) });
        if (isCompactedNote(str(e.text), t)) c = { ...c, compacted: true };
        break;
      case 'context_injection':
        c = applyEvent(c, { ...e, kind: 'context_injection' }, { t, now: 0 });
        break;
    }
  }
  c = { ...c, rows: withoutCutQuestions(c.rows, t) };
  return { ...endTools(c, false), version: 1, textClosed: true };
}

/**
 * The questions the user's interrupt cut while they waited, left out: the live chat took their
 * cards away with the turn's note that it was interrupted and nothing else. Such a question is
 * one without an answer that nothing of the agent's follows in its turn but the calls the
 * interrupt cut with it, up to that note.
 */
function withoutCutQuestions(rows: Row[], t: Translate): Row[] {
  const interrupted = t('systemNote.interrupted');
  const cut = new Set<number>();
  let open: number[] = [];
  rows.forEach((r, i) => {
    if (r.kind === 'ask' && questionOutcome(r.text) === 'expired') open.push(i);
    else if (r.kind === 'note' && r.text === interrupted) {
      for (const k of open) cut.add(k);
      open = [];
    } else if (r.kind !== 'tool') open = [];
  });
  return cut.size === 0 ? rows : rows.filter((_, i) => !cut.has(i));
}

/** Whether a finished turn's footer (fork, copy) shows after row `index` of the main list. */
export function turnEnds(rows: readonly Row[], running: boolean): Set<number> {
  const ends = new Set<number>();
  let userSeen = false;
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i]!;
    if (r.kind === 'user') {
      if (userSeen && i > 0 && rows[i - 1]!.kind !== 'user') ends.add(i - 1);
      userSeen = true;
    }
  }
  if (userSeen && !running && rows.length > 0 && rows[rows.length - 1]!.kind !== 'user') ends.add(rows.length - 1);
  return ends;
}

export { emptyConversation };
