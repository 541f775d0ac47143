import { describe, it, expect } from 'vitest';
import {
  buildMessages,
  cardSummary,
  cardTarget,
  cut60,
  enterShareSelect,
  errorNoticeKey,
  isActive,
  openable,
  questionPayload,
  remaining,
  selectableKeys,
  setShareWithTools,
  shareLink,
  toggleShareAll,
  toggleShareUnit,
  turnsOf,
  type ToolCard,
  type TranscriptItem,
} from './model';

const card = (name: string, input: unknown, over: Partial<ToolCard> = {}): ToolCard => ({ name, input, result: null, isError: false, running: false, ...over });

// Turn 0: a user line, an answer, a tool card and a sub-agent's answer.
// Turn 4: blank user text, only a tool card.
// Turn 6: a question card.
const ITEMS: TranscriptItem[] = [
  { role: 'user', text: 'fix it' },
  { role: 'assistant', text: 'on it' },
  { role: 'tool_call', card: card('Read', { file_path: '/a.ts' }) },
  { role: 'assistant', text: 'nested', parentToolUseId: 't1' },
  { role: 'user', text: '   ' },
  { role: 'tool_call', card: card('Bash', { command: 'ls' }, { result: 'a\nb' }) },
  { role: 'user', text: 'which?' },
  { role: 'tool_ask', text: 'AskUserQuestion\nQ1: yes' },
];

describe('share transcript model', () => {
  it('cuts turns at user items', () => {
    expect(turnsOf([{ role: 'assistant', text: 'before' }, ...ITEMS]).map((t) => [t.index, t.items.length])).toEqual([
      [1, 4],
      [5, 2],
      [7, 2],
    ]);
  });

  it('offers user and assistant items by their content, tools only when included', () => {
    expect(selectableKeys(ITEMS, false)).toEqual(['u0', 'a0', 'u6', 'a6']);
    expect(selectableKeys(ITEMS, true)).toEqual(['u0', 'a0', 'a4', 'u6', 'a6']);
  });

  it('builds the messages of the selected items in order', () => {
    const all = new Set(selectableKeys(ITEMS, true));
    expect(buildMessages(ITEMS, all, true)).toEqual([
      { role: 'user', text: 'fix it' },
      { role: 'assistant', text: 'on it' },
      { role: 'tool', text: '', tool: { name: 'Read', target: '/a.ts', status: 'ok' } },
      { role: 'tool', text: '', tool: { name: 'Bash', target: 'ls', summary: [{ text: 'a', tone: 'muted' }], status: 'ok' } },
      { role: 'user', text: 'which?' },
      { role: 'tool', text: '', tool: { name: 'AskUserQuestion', summary: [{ text: 'Q1: yes', tone: 'muted' }], status: 'ok' } },
    ]);
    expect(buildMessages(ITEMS, new Set(['a0']), false)).toEqual([{ role: 'assistant', text: 'on it' }]);
    // An assistant item whose turn has only tool cards gives nothing while tools are excluded.
    expect(buildMessages(ITEMS, new Set(['a4']), false)).toEqual([]);
  });

  it('makes question cards of eight parts at most', () => {
    const twelve = ['Title', ...Array.from({ length: 12 }, (_, i) => `q${i + 1}`)].join('\n');
    const p = questionPayload(twelve);
    expect(p.summary!.length).toBe(8);
    expect(p.summary![6]!.text).toBe('q7');
    expect(p.summary![7]!.text).toBe('q8\nq9\nq10\nq11\nq12');
    expect(questionPayload('\nq').name).toBe('AskUserQuestion');
    expect(questionPayload('Only title')).toEqual({ name: 'Only title', status: 'ok' });
    expect(questionPayload('T\n' + 'x'.repeat(2000)).summary![0]!.text.length).toBe(1024);
  });

  it('summarises tool cards by their rules', () => {
    const cases: Array<[string, ToolCard, ReturnType<typeof cardSummary>]> = [
      ['running', card('Bash', {}, { running: true, result: 'x' }), { status: 'running', parts: [] }],
      ['failed', card('Bash', {}, { isError: true, result: 'boom\nmore' }), { status: 'err', parts: [{ text: 'boom', tone: 'err' }] }],
      ['failed without result', card('Bash', {}, { isError: true }), { status: 'err', parts: [] }],
      ['edit', card('Edit', { old_string: 'a\nb', new_string: 'c' }), { status: 'ok', parts: [{ text: '+1', tone: 'ok' }, { text: ' −2', tone: 'err' }] }],
      ['edit without new', card('Edit', { old_string: 'a' }), { status: 'ok', parts: [{ text: '+0', tone: 'ok' }, { text: ' −1', tone: 'err' }] }],
      ['write', card('write_file', { content: '1\n2\n3' }), { status: 'ok', parts: [{ text: '+3', tone: 'ok' }] }],
      ['mapped write', card('apply', { mapped_kind: 'write', content: 'x' }), { status: 'ok', parts: [{ text: '+1', tone: 'ok' }] }],
      ['mapped delete is none', card('Edit', { mapped_kind: 'delete', old_string: 'a' }, { result: 'gone' }), { status: 'ok', parts: [{ text: 'gone', tone: 'muted' }] }],
      ['read range', card('Read', { offset: 10, limit: 5 }), { status: 'ok', parts: [{ text: '10-15', tone: 'muted' }] }],
      ['read limit only', card('read_file', { limit: 20 }), { status: 'ok', parts: [{ text: '1-21', tone: 'muted' }] }],
      ['read whole', card('Read', {}, { result: 'text' }), { status: 'ok', parts: [] }],
      ['skill', card('Skill', { args: 'one\ntwo' }), { status: 'ok', parts: [{ text: 'one', tone: 'muted' }] }],
      ['quiet tools', card('ToolSearch', {}, { result: 'x' }), { status: 'ok', parts: [] }],
      ['other, long result', card('Grep', {}, { result: 'y'.repeat(70) }), { status: 'ok', parts: [{ text: 'y'.repeat(59) + '…', tone: 'muted' }] }],
    ];
    for (const [name, c, want] of cases) expect([name, cardSummary(c)]).toEqual([name, want]);
    expect(cut60('z'.repeat(60))).toBe('z'.repeat(60));
  });

  it('takes the card target from its input', () => {
    const cases: Array<[ToolCard, string | null]> = [
      [card('Skill', { skill: 'pdf', file_path: '/x' }), 'pdf'],
      [card('TaskCreate', { subject: 'do it' }), 'do it'],
      [card('Bash', { command: '\n  \n@"\nreal line\n"@' }), 'real line'],
      [card('Bash', { command: "@'" }), "@'"],
      [card('Custom', { first: 'value', n: 1 }), 'value'],
      [card('Custom', { n: 1 }), null],
    ];
    for (const [c, want] of cases) expect(cardTarget(c)).toBe(want);
  });

  it('keeps the selection sensible when tools are switched', () => {
    let s = enterShareSelect(5, ITEMS);
    expect([...s.selected]).toEqual(['u0', 'a0', 'u6', 'a6']);
    s = setShareWithTools(s, ITEMS, true); // everything was selected: everything still is
    expect([...s.selected].sort()).toEqual(['a0', 'a4', 'a6', 'u0', 'u6']);
    s = toggleShareUnit(s, 'u0');
    s = setShareWithTools(s, ITEMS, false); // a partial choice keeps what still exists
    expect([...s.selected].sort()).toEqual(['a0', 'a6', 'u6']);
    s = toggleShareAll(s, ITEMS);
    expect([...s.selected].sort()).toEqual(['a0', 'a6', 'u0', 'u6']);
    s = toggleShareAll(s, ITEMS);
    expect(s.selected.size).toBe(0);
  });
});

describe('share manager rules', () => {
  const now = 1_000_000_000_000;
  it('words the time left and the link', () => {
    const at = (ms: number) => ({ expiresAt: (now + ms) / 1000 });
    expect(remaining(at(3 * 86_400_000 + 5), now)).toEqual({ key: 'days', n: 3 });
    expect(remaining(at(86_400_000), now)).toEqual({ key: 'days', n: 1 });
    expect(remaining(at(86_400_000 - 1000), now)).toEqual({ key: 'hours', n: 23 });
    expect(remaining(at(59 * 60_000), now)).toEqual({ key: 'soon', n: 0 });
    expect(isActive(at(1000), now)).toBe(true);
    expect(isActive(at(0), now)).toBe(false);
    expect(shareLink({ url: 'https://s/x', password: 'pw' })).toBe('https://s/x#pwd=pw');
    expect(shareLink({ url: 'https://s/x', password: null })).toBe('https://s/x');
    expect(['https://s/x', 'http://s', 'javascript:alert(1)', 'file:///etc/passwd', 'nonsense'].map(openable)).toEqual([true, true, false, false, false]);
    expect(['io error: share:unauthorized', 'io error: share:rate_limited', 'io error: share:network x', 'io error: share:server 500'].map(errorNoticeKey)).toEqual([
      'share.error.unauthorized',
      'share.error.rateLimited',
      'share.error.network',
      'share.error.failed',
    ]);
  });
});
