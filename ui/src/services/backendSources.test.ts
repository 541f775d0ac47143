// Every text the backend's sources hand to the window in Chinese (a refusal, a note in a chat)
// is one the English window can show in English: its template, read from the C++ sources with
// sample variable parts, comes out of the mapping with no Chinese left.
import { describe, it, expect } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { inWindowLanguage } from './backendTexts';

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
  'features/deps/install.cpp|正在执行 Hermes headless 安装(约 5-15 分钟,免交互);浏览器自动化组件默认跳过,装完可在 Hermes 设置页补装': [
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
