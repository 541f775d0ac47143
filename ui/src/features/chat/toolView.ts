// How a tool call is summarised and what its body shows: pure, so the rules are testable.
import { lineDiff, type DiffLine } from './DiffView';

const s = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

/** One line that tells what the call does: the command, the file, the pattern, … */
export function toolSummary(name: string, input: unknown): string {
  const i = obj(input);
  const first = (...keys: string[]) => keys.map((k) => s(i[k])).find((x) => x !== '') ?? '';
  switch (name) {
    case 'Bash':
    case 'PowerShell':
      return first('command');
    case 'Read':
    case 'Write':
    case 'Edit':
    case 'MultiEdit':
    case 'NotebookEdit':
      return first('file_path', 'notebook_path', 'path');
    case 'Grep':
    case 'Glob':
      return first('pattern') + (s(i.path) ? `  ${s(i.path)}` : '');
    case 'WebFetch':
      return first('url');
    case 'WebSearch':
      return first('query');
    case 'Task':
    case 'Agent':
      return first('description', 'subagent_type');
    case 'SendMessage':
      return s(i.to) ? `→ ${s(i.to)}` : '';
    default: {
      const v = Object.values(i).find((x) => typeof x === 'string' && x !== '');
      return typeof v === 'string' ? v : typeof input === 'string' ? input : '';
    }
  }
}

export const MAX_DIFF_LINES = 400;

/** The edit as line diffs, one per edited block; null when the call is no edit. */
export function editDiffs(name: string, input: unknown): DiffLine[][] | null {
  const i = obj(input);
  if (name === 'Edit' && (typeof i.old_string === 'string' || typeof i.new_string === 'string')) return [lineDiff(s(i.old_string), s(i.new_string))];
  if (name === 'MultiEdit' && Array.isArray(i.edits)) return (i.edits as unknown[]).map((e) => lineDiff(s(obj(e).old_string), s(obj(e).new_string)));
  if (name === 'Write' && typeof i.content === 'string') return [lineDiff('', i.content)];
  return null;
}

export interface Todo {
  content: string;
  status: string;
}

export function todosOf(name: string, input: unknown): Todo[] | null {
  if (name !== 'TodoWrite') return null;
  const list = obj(input).todos;
  if (!Array.isArray(list)) return null;
  return list.map((x) => ({ content: s(obj(x).content) || s(obj(x).activeForm), status: s(obj(x).status) }));
}

/** The recipient of a message a Claude Code agent sends to one of its sub-agents. */
export function sendTargetOf(name: string, input: unknown): string | null {
  if (name !== 'SendMessage') return null;
  const to = s(obj(input).to);
  return to === '' || to === 'main' ? null : to;
}

export function prettyJson(v: unknown): string {
  if (typeof v === 'string') return v;
  try {
    return JSON.stringify(v, null, 2) ?? '';
  } catch {
    return String(v);
  }
}
