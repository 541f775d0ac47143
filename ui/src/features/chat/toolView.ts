// How a tool call is summarised and what its body shows: pure, so the rules are testable.
import { lineDiff, type DiffLine } from './DiffView';
import { backendParts } from '../../services/backendTexts';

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

/** What became of a question the agent asked, as the live chat's note said once it was settled. */
export type QuestionOutcome = 'answered' | 'discussed' | 'expired';

// The clarification the program sends for a question the user wants to discuss, which an agent
// that keeps no discuss mark stores as the answer to each question.
const CLARIFIED = ' → The user wants to clarify these questions.';
const marked = (key: string) => (line: string) => backendParts(key, line) !== null;
const unanswered = marked('ask.unanswered');
const discussed = marked('ask.discuss');

/**
 * What became of a question of a reloaded history, read from its row. A row headed by the
 * question tool's name has a line per question ending in the answer, or in the same mark on every
 * line (never answered, or sent back to discuss); a result that was no answer leaves every answer
 * empty. A row without that head has a line per question with its answer, the clarification when
 * discussed, and nothing when the question lapsed. A mark on only some lines is an answer.
 */
export function questionOutcome(text: string): QuestionOutcome {
  const lines = text.split('\n');
  const headed = lines[0] === 'AskUserQuestion';
  if (headed) lines.shift();
  if (headed ? lines.length > 0 && lines.every(discussed) : lines[0]!.endsWith(CLARIFIED)) return 'discussed';
  if (lines.length > 0 && lines.every(unanswered)) return 'expired';
  return lines.some((l) => l.includes(' → ') && !l.endsWith(' → ')) ? 'answered' : 'expired';
}

/**
 * Whether a question's row of a reloaded history holds no answer at all: the row of a question
 * that may still wait, or one that lapsed unanswered. Only the program can tell which.
 */
export function holdsNoAnswer(text: string): boolean {
  const [head, ...lines] = text.split('\n');
  return head === 'AskUserQuestion' && lines.length > 0 && lines.every(unanswered);
}
