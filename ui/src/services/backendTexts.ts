// Texts the backend writes in Chinese (refusals, notes of a turn, install progress), shown in
// the window's language. The backend keeps its own texts (logs, stored notes and peers read
// them); the page swaps a known one for its English form when the window is in English.
import { currentLocale } from '../i18n';
import { BACKEND_TEXTS, type BackendText } from './backend_i18n';

// Where a variable part holds an address, it holds no space, bracket or corner quote: the text
// after it can then be told from it.
const URL_PART = '[^\\s（）「」]*';
// A variable part named so holds a text of the backend's own, itself shown in the window's
// language.
const NESTED = new Set(['reason', 'mirror']);

interface Known {
  pattern: RegExp;
  en: string;
}

const escaped = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** A backend text's Chinese, `{name}` for each variable part, as a pattern of the whole text. */
function patternOf(zh: string): { pattern: RegExp; names: string[] } {
  const names: string[] = [];
  let source = '';
  let at = 0;
  for (const m of zh.matchAll(/\{(\w+)\}/g)) {
    source += escaped(zh.slice(at, m.index));
    const name = m[1]!;
    if (names.includes(name)) source += `\\k<${name}>`;
    else {
      names.push(name);
      source += `(?<${name}>${/url$/i.test(name) ? URL_PART : '[\\s\\S]*?'})`;
    }
    at = m.index + m[0].length;
  }
  return { pattern: new RegExp(`^${source}${escaped(zh.slice(at))}$`), names };
}

// Where two texts read the same, the one with more fixed words is meant ("创建目录 {path} 失败"
// is not "创建 {path} 失败" with a path that begins with 目录).
const fixedLength = (zh: string) => zh.replace(/\{\w+\}/g, '').length;

const compiledOf = (texts: readonly BackendText[]): Known[] =>
  [...texts].sort((a, b) => fixedLength(b[1]) - fixedLength(a[1])).map(([, zh, en]) => ({ pattern: patternOf(zh).pattern, en }));
let compiled: Known[] | null = null;
const knownTexts = (): Known[] => (compiled ??= compiledOf(BACKEND_TEXTS));

/** The variable parts of `text` read as the backend text `key`, or null when it is not that text. */
export function backendParts(key: string, text: string): Record<string, string> | null {
  const entry = BACKEND_TEXTS.find((e) => e[0] === key);
  const m = entry ? patternOf(entry[1]).pattern.exec(text) : null;
  return m ? { ...m.groups } : null;
}

/** `text` in the window's language: a known backend text in English for an English window. */
export function inWindowLanguage(text: string, locale: string = currentLocale()): string {
  if (locale !== 'en') return text;
  return english(text) ?? englishTail(text) ?? text;
}

/**
 * A known text after a lead-in of another's: the dispatcher puts the kind of a refusal before
 * its text ("invalid input: …"), Codex its status before the relay's reason ("unexpected status
 * 502 Bad Gateway: …").
 */
function englishTail(text: string): string | null {
  for (let at = text.indexOf(': '); at >= 0; at = text.indexOf(': ', at + 1)) {
    const tail = english(text.slice(at + 2));
    if (tail !== null) return text.slice(0, at + 2) + tail;
  }
  return null;
}

function english(text: string, among: Known[] = knownTexts()): string | null {
  for (const k of among) {
    const m = k.pattern.exec(text);
    if (!m) continue;
    const parts = m.groups ?? {};
    return k.en.replace(/\{(\w+)\}/g, (whole, name: string) => {
      const part = parts[name];
      if (part === undefined) return whole;
      return NESTED.has(name) ? (english(part) ?? englishTail(part) ?? part) : part;
    });
  }
  return null;
}

/** An agent CLI the backend did not find, read from its refusal. */
export interface CliNotFound {
  /** The program or configured command looked for. */
  bin: string;
  /** The places searched, as the backend lists them. */
  searched: string;
  /** The agent family's product name. */
  product: string;
  /** The command or path set in Settings was looked for (only PATH is searched for one). */
  configured: boolean;
}

/** The refusal of a start whose agent CLI was not found; null for any other text. */
export function cliNotFound(text: string): CliNotFound | null {
  const m = backendParts('cliNotFound', text.trim());
  if (!m) return null;
  return { bin: m.bin!, searched: m.searched!, product: m.product!, configured: m.searched!.trim() === 'PATH' };
}

// The mark the backend puts after the title of a forked task, once per fork.
const FORK_SUFFIX = /(?:（分叉）)+$/;

/** A task's title as the window shows it: the fork mark in the window's language. */
export function shownTaskTitle(title: string, locale: string = currentLocale()): string {
  if (locale !== 'en') return title;
  const m = FORK_SUFFIX.exec(title);
  if (!m) return title;
  const marks = ' (fork)'.repeat(m[0].length / '（分叉）'.length);
  return m.index === 0 ? marks.trimStart() : title.slice(0, m.index) + marks;
}

// The marks the group chat writes into what a member said: the stored reply keeps them as
// written (the members read the transcript), the window shows them in its language and leaves
// the member's own words as they are. By key, a list of marks compiled once.
const marks = (...keys: string[]) => {
  let list: Known[] | null = null;
  return () => (list ??= compiledOf(BACKEND_TEXTS.filter((e) => keys.includes(e[0]))));
};
// What stands for the whole text of a reply, or of one run of it.
const WHOLE_REPLY = marks('group.replyFailed', 'group.noText', 'group.sendFailed', 'group.sendFailedBare', 'group.stopped', 'group.interrupted');
// What closes a reply cut short, after a blank line below what the member had said.
const CLOSING = marks('group.stopped', 'group.interrupted');
// What stands for the result of a tool that was still running.
const WHOLE_RESULT = marks('group.stopped', 'group.interrupted');
// A longer result is kept to this many characters, the cut mark after them.
const RESULT_KEPT = 10000;

/** A member's reply, or one run of its text, in the window's language: the program's marks in it translated, never the member's words. */
export function shownReplyText(text: string, locale: string = currentLocale()): string {
  if (locale !== 'en') return text;
  const whole = english(text, WHOLE_REPLY());
  if (whole !== null) return whole;
  const at = text.lastIndexOf('\n\n');
  const closing = at < 0 ? null : english(text.slice(at + 2), CLOSING());
  return closing === null ? text : text.slice(0, at + 2) + closing;
}

/** A tool's result in a member's reply, in the window's language: the program's marks translated, the tool's output as it stands. */
export function shownToolResult(result: string, locale: string = currentLocale()): string {
  if (locale !== 'en') return result;
  const whole = english(result, WHOLE_RESULT());
  if (whole !== null) return whole;
  const kept = backendParts('group.resultCut', result)?.result;
  if (kept === undefined || [...kept].length !== RESULT_KEPT) return result;
  return BACKEND_TEXTS.find((e) => e[0] === 'group.resultCut')![2].replace('{result}', () => kept);
}

// A question the agent asked, as a reloaded history writes it: its tool's name on the first
// line, then a line per question ending in the answer, or in the same mark on every line when
// there was none (unanswered, or sent back to discuss). A mark on only some lines is an answer.
const QUESTION_MARKS = [marks('ask.unanswered'), marks('ask.discuss')];

/** A question row of a reloaded history in the window's language: its marks translated, never the questions or the answers. */
export function shownQuestionRow(text: string, locale: string = currentLocale()): string {
  if (locale !== 'en') return text;
  const [head, ...lines] = text.split('\n');
  if (head !== 'AskUserQuestion' || lines.length === 0) return text;
  for (const mark of QUESTION_MARKS) {
    const shown = lines.map((l) => english(l, mark()));
    if (shown.every((l) => l !== null)) return [head, ...shown].join('\n');
  }
  return text;
}

// The results the program writes for a call: the answer it sent for a denied one, and the
// end of one whose agent went mid-turn.
const PROGRAM_RESULTS = marks('permission.denied', 'tool.cutByCrash');

/** A tool's result in a chat, in the window's language: a result the program wrote for the call translated, the tool's own output as it stands. */
export function shownToolOutput(result: string, isError: boolean, locale: string = currentLocale()): string {
  if (locale !== 'en' || !isError) return result;
  return english(result, PROGRAM_RESULTS()) ?? result;
}

// The notice after a review diff cut short: its own line after a blank one, at the very end,
// where no line of a diff can stand without its sign.
const DIFF_CUT_TAIL = /\n\n(\(diff [^\n]*\))\n$/;

/** A review diff in the window's language: the notice of a cut translated, the diff's lines as they stand. */
export function shownDiffText(diff: string, locale: string = currentLocale()): string {
  if (locale !== 'en') return diff;
  const m = DIFF_CUT_TAIL.exec(diff);
  const limit = m ? backendParts('git.diffCut', m[1]!)?.limit : undefined;
  if (limit === undefined || !/^\d+$/.test(limit)) return diff;
  const notice = BACKEND_TEXTS.find((e) => e[0] === 'git.diffCut')![2].replace('{limit}', limit);
  return `${diff.slice(0, m!.index)}\n\n${notice}\n`;
}
