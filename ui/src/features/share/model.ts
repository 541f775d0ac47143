// What a share publishes, apart from drawing it: the transcript cut into turns, the items a
// selection can hold, the messages they give with their tool and question cards, the choices
// of a selection, and the share manager's rules (active or expired, time left, the link).
import type { ShareMessage, ShareRecord, ShareToolPayload, ShareToolSummaryPart } from './api';

/** One item of a task's transcript view, as the share selection reads it. */
export type TranscriptItem =
  | { role: 'user'; text: string }
  | { role: 'assistant'; text: string; parentToolUseId?: string | null }
  | { role: 'tool_call'; card: ToolCard; parentToolUseId?: string | null }
  | { role: 'tool_ask'; text: string }
  | { role: 'other' };

export interface ToolCard {
  name: string;
  input: unknown;
  result: string | null;
  isError: boolean;
  running: boolean;
}

export interface Turn {
  index: number;
  items: TranscriptItem[]; // from the user item on
}

export function turnsOf(items: TranscriptItem[]): Turn[] {
  const turns: Turn[] = [];
  items.forEach((it, i) => {
    if (it.role === 'user') turns.push({ index: i, items: [it] });
    else if (turns.length > 0) turns[turns.length - 1]!.items.push(it);
  });
  return turns;
}

const main = (it: TranscriptItem) => !('parentToolUseId' in it) || !it.parentToolUseId;

/** The keys a selection may hold, in transcript order. */
export function selectableKeys(items: TranscriptItem[], withTools: boolean): string[] {
  const keys: string[] = [];
  for (const t of turnsOf(items)) {
    const user = t.items[0] as { text: string };
    if (user.text.trim() !== '') keys.push(`u${t.index}`);
    const rest = t.items.slice(1);
    const hasText = rest.some((it) => it.role === 'assistant' && main(it) && it.text !== '');
    const hasTool = withTools && rest.some((it) => it.role === 'tool_call' && main(it));
    const hasAsk = rest.some((it) => it.role === 'tool_ask');
    if (hasText || hasTool || hasAsk) keys.push(`a${t.index}`);
  }
  return keys;
}

/** The messages the selected keys give, in transcript order. */
export function buildMessages(items: TranscriptItem[], selected: ReadonlySet<string>, withTools: boolean): ShareMessage[] {
  const out: ShareMessage[] = [];
  for (const t of turnsOf(items)) {
    const user = t.items[0] as { text: string };
    if (selected.has(`u${t.index}`) && user.text.trim() !== '') out.push({ role: 'user', text: user.text });
    if (!selected.has(`a${t.index}`)) continue;
    for (const it of t.items.slice(1)) {
      if (it.role === 'tool_ask') out.push({ role: 'tool', text: '', tool: questionPayload(it.text) });
      else if (it.role === 'assistant' && main(it) && it.text !== '') out.push({ role: 'assistant', text: it.text });
      else if (withTools && it.role === 'tool_call' && main(it)) out.push({ role: 'tool', text: '', tool: toolPayload(it.card) });
    }
  }
  return out;
}

const chars = (s: string) => Array.from(s);
const firstLine = (s: string) => s.split('\n')[0] ?? '';
/** At most 60 characters; a longer text keeps 59 and gets "…". */
export const cut60 = (s: string) => (chars(s).length <= 60 ? s : chars(s).slice(0, 59).join('') + '…');
const lineCount = (s: string) => (s === '' ? 0 : s.split('\n').length);

export function questionPayload(text: string): ShareToolPayload {
  const lines = text.split('\n');
  const name = (lines[0] ?? '').trim() || 'AskUserQuestion';
  let rest = lines.slice(1);
  if (rest.length > 8) rest = [...rest.slice(0, 7), rest.slice(7).join('\n')];
  const payload: ShareToolPayload = { name, status: 'ok' };
  if (rest.length > 0) payload.summary = rest.map((l) => ({ text: chars(l).slice(0, 1024).join(''), tone: 'muted' as const }));
  return payload;
}

const obj = (v: unknown): Record<string, unknown> => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

function cardKind(name: string, input: Record<string, unknown>): 'edit' | 'write' | 'read' | null {
  const mapped = input.mapped_kind;
  if (mapped === 'edit' || mapped === 'write' || mapped === 'read') return mapped;
  if (mapped === 'delete') return null;
  if (name === 'Edit') return 'edit';
  if (name === 'Write' || name === 'write_file' || name === 'patch') return 'write';
  if (name === 'Read' || name === 'read_file') return 'read';
  return null;
}

export function cardSummary(card: ToolCard): { status: ShareToolPayload['status']; parts: ShareToolSummaryPart[] } {
  const i = obj(card.input);
  const result = card.result ?? '';
  if (card.running) return { status: 'running', parts: [] };
  if (card.isError) return { status: 'err', parts: result === '' ? [] : [{ text: cut60(firstLine(result)), tone: 'err' }] };
  const kind = cardKind(card.name, i);
  if (kind === 'edit' && str(i.old_string) !== '') {
    return {
      status: 'ok',
      parts: [
        { text: `+${lineCount(str(i.new_string))}`, tone: 'ok' },
        { text: ` −${lineCount(str(i.old_string))}`, tone: 'err' },
      ],
    };
  }
  if (kind === 'write' && str(i.content) !== '') return { status: 'ok', parts: [{ text: `+${lineCount(str(i.content))}`, tone: 'ok' }] };
  if (kind === 'read') {
    const hasOffset = typeof i.offset === 'number';
    const hasLimit = typeof i.limit === 'number';
    if (!hasOffset && !hasLimit) return { status: 'ok', parts: [] };
    const start = hasOffset ? (i.offset as number) : 1;
    const end = start + (hasLimit ? (i.limit as number) : 0);
    return { status: 'ok', parts: [{ text: `${start}-${end}`, tone: 'muted' }] };
  }
  if (card.name === 'Skill') {
    const args = str(i.args);
    return { status: 'ok', parts: args === '' ? [] : [{ text: cut60(firstLine(args)), tone: 'muted' }] };
  }
  if (card.name === 'TaskCreate' || card.name === 'SendMessage' || card.name === 'ToolSearch') return { status: 'ok', parts: [] };
  return { status: 'ok', parts: result === '' ? [] : [{ text: cut60(firstLine(result)), tone: 'muted' }] };
}

export function cardTarget(card: ToolCard): string | null {
  const i = obj(card.input);
  const byTool: Record<string, string> = { Skill: 'skill', TaskCreate: 'subject', SendMessage: 'summary', ScheduleWakeup: 'reason', ToolSearch: 'query' };
  const candidates: unknown[] = [];
  if (byTool[card.name]) candidates.push(i[byTool[card.name]!]);
  candidates.push(i.file_path, i.command, i.pattern, i.url);
  const firstKey = Object.keys(i)[0];
  if (firstKey !== undefined) candidates.push(i[firstKey]);
  const text = candidates.map(str).find((x) => x !== '');
  if (text === undefined) return null;
  const lines = text.split('\n');
  const line = lines.find((l) => l.trim() !== '' && !/^@["']$/.test(l.trim()));
  return line ?? lines[0] ?? '';
}

export function toolPayload(card: ToolCard): ShareToolPayload {
  const { status, parts } = cardSummary(card);
  const payload: ShareToolPayload = { name: card.name, status };
  const target = cardTarget(card);
  if (target !== null) payload.target = target;
  if (parts.length > 0) payload.summary = parts;
  return payload;
}

// ---- the selection

export interface ShareSelect {
  taskId: number;
  selected: Set<string>;
  expiresInDays: 1 | 3 | 7;
  withPassword: boolean;
  withTools: boolean;
}

export function enterShareSelect(taskId: number, items: TranscriptItem[]): ShareSelect {
  return { taskId, selected: new Set(selectableKeys(items, false)), expiresInDays: 1, withPassword: false, withTools: false };
}

export function toggleShareUnit(s: ShareSelect, key: string): ShareSelect {
  const selected = new Set(s.selected);
  if (selected.has(key)) selected.delete(key);
  else selected.add(key);
  return { ...s, selected };
}

export function toggleShareAll(s: ShareSelect, items: TranscriptItem[]): ShareSelect {
  const all = selectableKeys(items, s.withTools);
  const everything = all.every((k) => s.selected.has(k));
  return { ...s, selected: new Set(everything ? [] : all) };
}

export function setShareWithTools(s: ShareSelect, items: TranscriptItem[], withTools: boolean): ShareSelect {
  const before = selectableKeys(items, s.withTools);
  const wasAll = before.length > 0 && before.every((k) => s.selected.has(k));
  const after = selectableKeys(items, withTools);
  const selected = wasAll ? new Set(after) : new Set(after.filter((k) => s.selected.has(k)));
  return { ...s, withTools, selected };
}

// ---- the share manager

export const isActive = (r: Pick<ShareRecord, 'expiresAt'>, nowMs: number) => r.expiresAt * 1000 > nowMs;

/** Time left as the manager words it: days, hours, or soon. */
export function remaining(r: Pick<ShareRecord, 'expiresAt'>, nowMs: number): { key: 'days' | 'hours' | 'soon'; n: number } {
  const left = r.expiresAt * 1000 - nowMs;
  const hour = 3_600_000;
  if (left >= 24 * hour) return { key: 'days', n: Math.floor(left / (24 * hour)) };
  if (left >= hour) return { key: 'hours', n: Math.floor(left / hour) };
  return { key: 'soon', n: 0 };
}

export const shareLink = (r: Pick<ShareRecord, 'url' | 'password'>) => (r.password ? `${r.url}#pwd=${r.password}` : r.url);

/** Only web addresses are handed to the browser. */
export function openable(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

/** The notice an error text asks for, first match wins. */
export function errorNoticeKey(error: string): string {
  if (error.includes('share:unauthorized')) return 'share.error.unauthorized';
  if (error.includes('share:rate_limited')) return 'share.error.rateLimited';
  if (error.includes('share:network')) return 'share.error.network';
  return 'share.error.failed';
}
