// Every text the backend's sources hand to the window in Chinese (a refusal, a note in a chat)
// is one the English window can show in English: its template, read from the C++ sources with
// sample variable parts, comes out of the mapping with no Chinese left.
import { describe, it, expect } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { inWindowLanguage, shownDiffText, shownQuestionRow, shownReplyText, shownToolOutput, shownToolResult } from './backendTexts';
import { EVERYONE } from '../features/group_chat/model';

const SRC = path.resolve(__dirname, '../../../src');
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

interface Token {
  kind: 'string' | 'other';
  text: string;
  line: number;
}

/** The tokens of a C++ source that matter here: string literals and the punctuation around them. */
function tokens(src: string): Token[] {
  const out: Token[] = [];
  let line = 1;
  let i = 0;
  const skipTo = (end: number) => {
    for (let k = i; k < end; k++) if (src[k] === '\n') line++;
    i = end;
  };
  while (i < src.length) {
    const c = src[i]!;
    if (/\s/.test(c)) skipTo(i + 1);
    else if (src.startsWith('//', i)) skipTo(src.indexOf('\n', i) < 0 ? src.length : src.indexOf('\n', i));
    else if (src.startsWith('/*', i)) skipTo(src.indexOf('*/', i + 2) + 2);
    else if (/^(?:u8)?R"[^(\s]*\(/.test(src.slice(i, i + 20)) && !/\w/.test(src[i - 1] ?? '')) {
      const open = src.indexOf('(', i);
      const close = `)${src.slice(src.indexOf('"', i) + 1, open)}"`;
      const end = src.indexOf(close, open);
      out.push({ kind: 'string', text: src.slice(open + 1, end), line });
      skipTo(end + close.length);
    } else if (c === '"' || (src.startsWith('u8"', i) && !/\w/.test(src[i - 1] ?? ''))) {
      let j = src.indexOf('"', i) + 1;
      let text = '';
      while (j < src.length && src[j] !== '"') {
        if (src[j] === '\\') {
          const e = src[j + 1]!;
          text += e === 'n' ? '\n' : e === 't' ? '\t' : e;
          j += 2;
        } else text += src[j++];
      }
      out.push({ kind: 'string', text, line });
      skipTo(j + 1);
    } else if (c === "'" && !/\w/.test(src[i - 1] ?? '')) {
      let j = i + 1;
      while (j < src.length && src[j] !== "'") j += src[j] === '\\' ? 2 : 1;
      out.push({ kind: 'other', text: src.slice(i, j + 1), line });
      skipTo(j + 1);
    } else {
      const word = /^(?:[A-Za-z_]\w*|::|->)/.exec(src.slice(i, i + 80));
      const text = word ? word[0] : c;
      out.push({ kind: 'other', text, line });
      skipTo(i + text.length);
    }
  }
  return out;
}

/** Argument `n` (from 0) of the call whose opening bracket is at `open`. */
function argument(ts: Token[], open: number, n: number): Token[] {
  let depth = 0;
  let at = 0;
  const arg: Token[] = [];
  for (let j = open; j < ts.length; j++) {
    const t = ts[j]!;
    if (t.kind === 'other' && '([{'.includes(t.text)) depth++;
    if (t.kind === 'other' && ')]}'.includes(t.text)) depth--;
    if (depth === 0) break;
    if (depth === 1 && t.text === ',') at++;
    else if (j > open && at === n) arg.push(t);
  }
  return arg;
}

/**
 * The text an argument builds: its literals as they stand, each other part of a concatenation
 * a sample value; null when a part that is not a plain literal holds Chinese of its own.
 */
function sampleText(arg: Token[]): string | null {
  const parts: Token[][] = [[]];
  let depth = 0;
  for (const t of arg) {
    if (t.kind === 'other' && '([{'.includes(t.text)) depth++;
    if (t.kind === 'other' && ')]}'.includes(t.text)) depth--;
    if (depth === 0 && t.text === '+') parts.push([]);
    else parts[parts.length - 1]!.push(t);
  }
  let text = '';
  let n = 0;
  for (let p of parts) {
    if (p.length > 4 && p[0]!.text === 'std' && /^string(_view)?$/.test(p[2]!.text) && p[3]!.text === '(') p = p.slice(4, -1);
    if (p.length > 0 && p.every((t) => t.kind === 'string')) text += p.map((t) => t.text).join('');
    else if (p.some((t) => t.kind === 'string' && CJK.test(t.text))) return null;
    else text += `v${++n}`;
  }
  return text;
}

const named = (ts: Token[], k: number, ...words: string[]) => words.every((w, i) => ts[k + i]?.text === w);

// Where the backend hands a text to the window: a refusal, a note in a chat, a line of an
// install's progress, a health check's failure; `open` is the call's bracket, `arg` the text's
// place in it.
const CALLS = [
  { at: (ts: Token[], k: number) => named(ts, k, 'AppError', '::') && ts[k + 3]?.text === '(', open: 3, arg: 0 },
  { at: (ts: Token[], k: number) => named(ts, k, 'SystemNote', '{'), open: 1, arg: 0 },
  { at: (ts: Token[], k: number) => named(ts, k, 'DirError', '('), open: 1, arg: 0 },
  { at: (ts: Token[], k: number) => named(ts, k, 'McpHealth', '::', 'failed', '('), open: 3, arg: 0 },
  { at: (ts: Token[], k: number) => named(ts, k, 'with_stderr_tail', '('), open: 1, arg: 0 },
  { at: (ts: Token[], k: number) => named(ts, k, 'step', '(', 'events'), open: 1, arg: 3 },
  { at: (ts: Token[], k: number) => named(ts, k, 'install_progress', '('), open: 1, arg: 1 },
  // The relay's refusals, which Codex shows inside its own error.
  { at: (ts: Token[], k: number) => named(ts, k, 'error_reply', '('), open: 1, arg: 1 },
  // A driver's refusal of a setting, a failed component install, a failed upstream stream.
  { at: (ts: Token[], k: number) => named(ts, k, 'refuse', '(') || named(ts, k, 'fail', '('), open: 1, arg: 0 },
];

/** The expression around the literal at `k`: out to the first comma, semicolon, assignment, branch of a choice or bracket it is inside. */
function expressionAt(ts: Token[], k: number): { from: number; to: number } {
  const stop = (t: Token) => t.kind === 'other' && [';', ',', '=', '?', ':', 'return'].includes(t.text);
  let from = k;
  for (let depth = 0; from > 0; from--) {
    const t = ts[from - 1]!;
    if (t.kind === 'other' && ')]}'.includes(t.text)) depth++;
    else if (t.kind === 'other' && '([{'.includes(t.text) && depth-- === 0) break;
    else if (depth === 0 && stop(t)) break;
  }
  let to = k;
  for (let depth = 0; to + 1 < ts.length; to++) {
    const t = ts[to + 1]!;
    if (t.kind === 'other' && '([{'.includes(t.text)) depth++;
    else if (t.kind === 'other' && ')]}'.includes(t.text) && depth-- === 0) break;
    else if (depth === 0 && stop(t)) break;
  }
  return { from, to };
}

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.(cpp|h)$/.test(name) && !/_test\.(cpp|h)$/.test(name)) out.push(p);
  }
  return out;
}

interface Found {
  where: string;
  file: string;
  /** The text with sample variable parts; null when it is built in parts that read no single way. */
  text: string | null;
  /** Its first literal in Chinese. */
  first: string;
}

function userTexts(): Found[] {
  const found: Found[] = [];
  for (const file of sources(SRC)) {
    const ts = tokens(readFileSync(file, 'utf8'));
    for (let k = 0; k < ts.length; k++) {
      for (const call of CALLS) {
        if (!call.at(ts, k)) continue;
        const arg = argument(ts, k + call.open, call.arg);
        if (!arg.some((t) => t.kind === 'string' && CJK.test(t.text))) continue;
        const first = arg.find((t) => t.kind === 'string' && CJK.test(t.text))!.text;
        found.push({ where: `${path.relative(SRC, file)}:${ts[k]!.line}`, file: path.relative(SRC, file), text: sampleText(arg), first });
      }
    }
  }
  return found;
}

// Texts built in parts the reader cannot follow (a choice between two texts, a piece cut from
// another text), by their file and first Chinese literal: the texts each can build.
const BUILT_IN_PARTS: Record<string, string[]> = {
  'drivers/codex/marketplaces_curated.cpp|镜像下载的 openai/plugins 与官方仓库的提交不一致，未安装: 镜像 ': [
    '镜像下载的 openai/plugins 与官方仓库的提交不一致，未安装: 镜像 (未知)，官方 0a1b',
    '镜像下载的 openai/plugins 与官方仓库的提交不一致，未安装: 镜像 9f8e，官方 0a1b',
  ],
  'features/deps/portable_git.cpp|PortableGit 校验失败：期望 ': ['PortableGit 校验失败：期望 0a1b，实得 9f8e', 'PortableGit 缺少可信的校验和，已拒绝运行'],
  'features/deps/release.cpp|读取 SHASUMS 失败: ': ['读取 SHASUMS 失败: 30 秒未收到数据', '读取 SHASUMS 失败: connection reset'],
  // A family's own install note, else the common one.
  'features/deps/install.cpp|正在运行官方安装脚本…': [
    '正在执行 Hermes headless 安装(约 5-15 分钟,免交互);浏览器自动化组件默认跳过,装完可在 Hermes 设置页补装',
    '正在运行官方安装脚本…',
  ],
  'tasks/settings/data_dir.cpp|已是当前数据目录，无需迁移': ['已是当前数据目录，无需迁移', '已是当前附件目录，无需迁移'],
  // A permission's answer read back from a stored history: the chat words it by its answer,
  // or by the option chosen on an agent's card of choices.
  'tasks/lifecycle/history.cpp|已允许 ': [],
  'tasks/lifecycle/history.cpp|已选择:': [],
};

// The word a group member may not be named, which is itself a Chinese word.
const RESERVED = '所有人';

describe('the backend texts of the sources', () => {
  const found = userTexts();

  it('finds the refusals and notes it reads', () => {
    // A reader that finds next to nothing would pass whatever the mapping holds.
    expect(found.length).toBeGreaterThan(600);
  });

  it('shows each in English in an English window', () => {
    const english = (text: string) => inWindowLanguage(text, 'en').replaceAll(RESERVED, '');
    const left: string[] = [];
    for (const f of found) {
      const texts = f.text !== null ? [f.text] : BUILT_IN_PARTS[`${f.file}|${f.first}`];
      if (texts === undefined) left.push(`${f.where}: built in parts, from ${f.first}`);
      for (const text of texts ?? []) if (CJK.test(english(text))) left.push(`${f.where}: ${text}`);
    }
    expect(left).toEqual([]);
  });
});

// What the group chat writes in Chinese and the window shows of a chat: its notices, the marks
// in a member's reply and in the results of its tools, the live note on a reply not saved,
// the word for everyone in a mention. Each place, with the way the chat's view shows what goes
// there.
const PLACES = {
  notice: (text: string) => inWindowLanguage(text, 'en'),
  note: (text: string) => inWindowLanguage(text, 'en'),
  refusal: (text: string) => inWindowLanguage(text, 'en'),
  reply: (text: string) => shownReplyText(text, 'en'),
  // After what the member had said.
  closing: (text: string) => shownReplyText(`Looks fine.\n\n${text}`, 'en'),
  result: (text: string) => shownToolResult(text, 'en'),
  // After the first 10000 characters of a longer result, which the sample part stands for.
  resultCut: (text: string) => shownToolResult(text.replace(/^v1/, 'x'.repeat(10000)), 'en'),
  // The view reads the word and shows its own for it.
  mention: (text: string) => (text === EVERYONE ? '' : text),
} as const;
type Place = keyof typeof PLACES;

// The group chat's texts in Chinese by file and the start of their first literal: where the
// window shows each, or nowhere (what is only said to the members, a hidden task's title).
const GROUP_CHAT_TEXTS: [file: string, start: string, places: Place[] | 'not shown'][] = [
  ['commands.cpp', '消息不能为空', ['refusal']],
  ['commands.cpp', '该提示不可继续', ['refusal']],
  ['commands.cpp', '提示缺少成员指向', ['refusal']],
  ['commands.cpp', '所有人', ['mention']],
  ['turn_end.cpp', '所有人', ['mention']],
  ['mentions.cpp', '所有人', ['mention']],
  ['group_chat.h', '(中断)', ['reply', 'closing', 'result']],
  ['manager.h', '(已停止)', ['reply', 'closing', 'result']],
  ['manager.h', '(本轮无正文输出)', ['reply']],
  ['turn_end.cpp', '(本轮回复失败：', ['reply']],
  ['turn_end.cpp', '(发送失败', ['reply']],
  ['turn_end.cpp', '回复未能保存（', ['note']],
  ['turn_end.cpp', '♻️ 成员「', ['notice']],
  ['repair.cpp', '⚠️ 成员「', ['notice']],
  ['relay.cpp', '已达接力上限(', ['notice']],
  ['relay.cpp', '成员「', ['notice']],
  ['observer.cpp', '…(截断)', ['resultCut']],
  // The handover request and the digest a member's turn is sent.
  ['manager.h', '[系统]你的上下文即将耗尽', 'not shown'],
  ['turns.cpp', '\n……(发言过长已截断', 'not shown'],
  ['turns.cpp', '用户', 'not shown'],
  ['turns.cpp', '系统', 'not shown'],
  ['turns.cpp', '未知成员', 'not shown'],
  ['turns.cpp', '你是群聊中的成员「', 'not shown'],
  ['turns.cpp', '群聊规则:', 'not shown'],
  ['turns.cpp', '本群成员:', 'not shown'],
  ['turns.cpp', '、', 'not shown'],
  ['turns.cpp', '\n(需要其他成员协作时', 'not shown'],
  ['turns.cpp', '[前任交接摘要]', 'not shown'],
  ['turns.cpp', '[群聊新消息]', 'not shown'],
  ['turns.cpp', '\n[/群聊新消息]', 'not shown'],
  ['turns.cpp', '请以成员「', 'not shown'],
  ['turns.cpp', '协作提醒:', 'not shown'],
  // The title of a member's hidden task, which no list shows.
  ['turns.cpp', '群聊:', 'not shown'],
];

/** Every expression of `files` that holds Chinese, each file named by `name`. */
function chineseExpressions(files: string[], name: (file: string) => string): Found[] {
  const found: Found[] = [];
  for (const file of files) {
    const ts = tokens(readFileSync(file, 'utf8'));
    for (let k = 0; k < ts.length; k++) {
      if (ts[k]!.kind !== 'string' || !CJK.test(ts[k]!.text)) continue;
      const { from, to } = expressionAt(ts, k);
      found.push({ where: `${name(file)}:${ts[k]!.line}`, file: name(file), text: sampleText(ts.slice(from, to + 1)), first: ts[k]!.text });
      k = to;
    }
  }
  return found;
}

describe('the texts the group chat writes into a chat', () => {
  const found = chineseExpressions(sources(path.join(SRC, 'features/group_chat')), (file) => path.basename(file));

  it('finds its notices, marks and prompts', () => {
    expect(found.length).toBeGreaterThan(30);
  });

  it('shows each where the window shows it in English, and says where each other goes', () => {
    const left: string[] = [];
    for (const f of found) {
      const places = GROUP_CHAT_TEXTS.find(([file, start]) => file === f.file && f.first.startsWith(start))?.[2];
      if (places === undefined) left.push(`${f.where}: not listed: ${f.first}`);
      else if (f.text === null) left.push(`${f.where}: built in parts, from ${f.first}`);
      else if (places !== 'not shown') {
        for (const p of places) if (CJK.test(PLACES[p](f.text))) left.push(`${f.where}: as ${p}: ${f.text}`);
      }
    }
    expect(left).toEqual([]);
  });
});

// What other parts of the backend write in Chinese into what the window shows of a chat and
// of a review, by file: each place, with the way its view shows what goes there.
const MARK_PLACES = {
  note: (text: string) => inWindowLanguage(text, 'en'),
  refusal: (text: string) => inWindowLanguage(text, 'en'),
  // After a question of a reloaded row, on each of its lines.
  question: (text: string) => shownQuestionRow(`AskUserQuestion\nColor?${text}\nSize?${text}`, 'en'),
  // The result of a call the user denied.
  denied: (text: string) => shownToolOutput(text, true, 'en'),
  // The result of a call whose agent went in the middle of its turn.
  cutByCrash: (text: string) => shownToolOutput(text, true, 'en'),
  // After the added lines of a review diff, the sample part a limit.
  diffCut: (text: string) => shownDiffText(`@@ -0,0 +1,1 @@\n+x\n${text.replace('v1', '2097152')}`, 'en'),
} as const;

const MARK_TEXTS: [file: string, start: string, places: (keyof typeof MARK_PLACES)[]][] = [
  ['drivers/claude/history.cpp', '已被你中断', ['note']],
  ['drivers/claude/history.cpp', '对话已压缩', ['note']],
  ['drivers/claude/history.cpp', ' → (未答)', ['question']],
  ['drivers/claude/history.cpp', ' → 讨论', ['question']],
  ['drivers/claude/answer.cpp', '用户拒绝', ['denied']],
  ['drivers/claude/answer.cpp', 'AppState 不可用', ['refusal']],
  ['drivers/claude/answer.cpp', '应答未能送达 ', ['note']],
  ['drivers/claude/answer.cpp', ' 应答写入超时', ['refusal']],
  ['git/snapshot.cpp', '\n(diff 已截断', ['diffCut']],
  ['session/open_tool_cards.h', '已被你中断', ['note']],
  ['session/open_tool_cards.h', '智能体已退出', ['cutByCrash']],
];

describe('the marks the backend writes into a history, a call\'s result and a review diff', () => {
  const files = [...new Set(MARK_TEXTS.map(([file]) => file))];
  const found = chineseExpressions(
    files.map((f) => path.join(SRC, f)),
    (file) => path.relative(SRC, file),
  );

  it('finds them', () => {
    expect(found.length).toBeGreaterThanOrEqual(MARK_TEXTS.length);
  });

  it('shows each where the window shows it in English', () => {
    const left: string[] = [];
    for (const f of found) {
      const places = MARK_TEXTS.find(([file, start]) => file === f.file && f.first.startsWith(start))?.[2];
      if (places === undefined) left.push(`${f.where}: not listed: ${f.first}`);
      else if (f.text === null) left.push(`${f.where}: built in parts, from ${f.first}`);
      else for (const p of places) if (CJK.test(MARK_PLACES[p](f.text))) left.push(`${f.where}: as ${p}: ${f.text}`);
    }
    expect(left).toEqual([]);
  });
});
