import { beforeAll, describe, it, expect } from 'vitest';
import stream from './fixtures/turn-stream.json';
import history from './fixtures/history.json';
import recorded from './fixtures/claude-turn.recorded.json';
import { emptyConversation, nextUserOrdinal, usedTokens, type Conversation, type Row } from './model';
import * as R from './reducer';
import { textSegment } from './segments';

const t: R.Translate = (k, p) => (p ? `${k}${JSON.stringify(p)}` : k);
const o = { t, now: 9000 };

/** Rows reduced to what a reader sees, without their local ids. */
function brief(rows: Row[]): unknown[] {
  return rows.map((r) => {
    switch (r.kind) {
      case 'user':
        return ['user', r.text, r.ordinal, r.startedAt, r.endedAt];
      case 'tool':
        return ['tool', r.toolUseId, r.name, r.status, r.result];
      case 'note':
        return r.level ? ['note', r.text, r.level] : ['note', r.text];
      case 'context':
        return ['context', r.label, r.items.length];
      case 'thinking':
      case 'assistant':
      case 'injected':
      case 'ask':
        return [r.kind, r.text];
    }
  });
}

function turn(c: Conversation, text: string, now = 1000): Conversation {
  return R.startTurn(c, { text, segments: [textSegment(text)], now });
}

describe('a recorded turn', () => {
  const start = turn(emptyConversation(), 'list the files');
  // Applied once the families have registered: a family's own events are known by its entry.
  let end: Conversation;
  beforeAll(() => {
    end = R.applyEvents(start, stream as R.Ev[], o);
  });

  it('gives the expected main rows', () => {
    expect(brief(end.rows)).toEqual([
      ['user', 'list the files', 0, 1000, 9000],
      ['thinking', 'The user wants the file list.'],
      ['assistant', 'Let me look.'],
      ['tool', 'toolu_1', 'Bash', 'done', 'a.txt\nb.txt'],
      ['note', 'chat.perm.allowedNote{"tool":"Bash"}'],
      ['tool', 'toolu_2', 'Task', 'done', 'done'],
      ['note', 'careful', 'error'],
      ['context', 'Memory', 1],
      ['assistant', 'All **done**.'],
    ]);
  });

  it('nests the sub-agent under the tool call that started it', () => {
    expect(Object.keys(end.nested)).toEqual(['toolu_2']);
    expect(brief(end.nested.toolu_2!)).toEqual([
      ['assistant', 'sub says hi'],
      ['tool', 'toolu_3', 'Read', 'error', 'boom'],
      ['injected', 'keep going'],
    ]);
  });

  it('keeps usage, workflow runs and sub-agent changes; the end of the turn clears prompts', () => {
    expect(end.usage?.cache_read_input_tokens).toBe(3000);
    expect(end.workflows.toolu_1).toMatchObject({ name: 'build', status: 'completed', phases: [{ index: 1, title: 'Plan' }] });
    expect(end.workflows.toolu_1!.agents).toHaveLength(1);
    expect(end.subAgents).toEqual({ toolu_2: [expect.objectContaining({ agentId: 'd1', status: 'done', tokens: 5 })] });
    expect(end.pending).toEqual([]);
    expect(end.turnCommand).toBeNull();
  });

  it('holds the question while the turn waits', () => {
    const upTo = stream.findIndex((e) => e.kind === 'ask_user_question') + 1;
    const waiting = R.applyEvents(start, stream.slice(0, upTo) as R.Ev[], o);
    expect(waiting.pending.map((p) => [p.type, p.requestId])).toEqual([['question', 'req-2']]);
  });

  it('applying the stream in any batch split gives the same rows', () => {
    let c = start;
    for (let i = 0; i < stream.length; i += 3) c = R.applyEvents(c, stream.slice(i, i + 3) as R.Ev[], o);
    expect(brief(c.rows)).toEqual(brief(end.rows));
  });
});

// Recorded from the program by the browser test of a task's chat: a Claude Code turn that streams
// text, asks leave to run a tool, runs it and reports usage. The user allowed the tool while the
// card was shown; the window settles the card itself, so the agent's confirmation that follows
// (here even after the tool's result) must not add a second note.
describe('a turn recorded from the program', () => {
  const evs = recorded as R.Ev[];
  const ask = evs.findIndex((e) => e.kind === 'permission_request') + 1;
  const start = turn(emptyConversation(), 'hello agent');
  const waiting = R.applyEvents(start, evs.slice(0, ask), o);
  const pending = waiting.pending[0]!;
  const allowed = R.settlePending(waiting, pending.requestId, R.resolutionNote(pending, { behavior: 'allow' }, t));
  const end = R.applyEvents(allowed, evs.slice(ask), o);

  it('shows the card while the agent waits', () => {
    expect(waiting.pending.map((p) => [p.type, p.toolName, p.input])).toEqual([['permission', 'Bash', { command: 'ls' }]]);
    expect(brief(waiting.rows)).toEqual([
      ['user', 'hello agent', 0, 1000, null],
      ['assistant', 'Hello from the fake agent.'],
      ['tool', 'toolu_e1', 'Bash', 'running', null],
    ]);
  });

  it('ends with the streamed text in one row, the tool done, one note and the usage', () => {
    expect(brief(end.rows)).toEqual([
      ['user', 'hello agent', 0, 1000, 9000],
      ['assistant', 'Hello from the fake agent.'],
      ['tool', 'toolu_e1', 'Bash', 'done', 'a.txt\nb.txt'],
      ['note', 'chat.perm.allowedNote{"tool":"Bash"}'],
      ['assistant', 'All **done**.'],
    ]);
    expect(end.pending).toEqual([]);
    expect(end.usage).toMatchObject({ input_tokens: 1200, cache_read_input_tokens: 30000 });
  });

  // What load_history answers for the same turn once the program restarted: the transcript's
  // entries with the kept answer's note after the tool call it allowed.
  const loadedTurn = (note: Record<string, unknown>) =>
    R.fromHistory(
      [
        { role: 'user', text: 'hello agent', started_at_ms: 1000, ended_at_ms: 9000 },
        { role: 'assistant', text: 'Hello from the fake agent.' },
        { role: 'tool_call', tool_use_id: 'toolu_e1', name: 'Bash', input: { command: 'ls' }, result: 'a.txt\nb.txt', is_error: false },
        { role: 'system_note', ...note },
        { role: 'assistant', text: 'All **done**.' },
      ],
      t,
    );

  it('reads back after a reload as the rows it showed live, whatever the answer', () => {
    expect(brief(loadedTurn({ text: '已允许 Bash', behavior: 'allow', tool_name: 'Bash' }).rows)).toEqual(brief(end.rows));
    for (const behavior of ['allow', 'allow_always', 'deny']) {
      const live = R.applyEvents(R.settlePending(waiting, pending.requestId, R.resolutionNote(pending, { behavior }, t)), evs.slice(ask), o);
      const loaded = loadedTurn({ text: 'kept', behavior, tool_name: 'Bash' });
      expect(brief(loaded.rows), behavior).toEqual(brief(live.rows));
    }
  });

  // The card of choices settles with the option's name, or as skipped (chooseAcpOption).
  it('reads back an option chosen on an agent’s card of choices as that card’s note', () => {
    const notes = (behavior: string) =>
      brief(loadedTurn({ text: 'kept', behavior, tool_name: 'AskUserQuestion', option_name: 'Always' }).rows).filter((r) => (r as unknown[])[0] === 'note');
    expect(notes('allow')).toEqual([['note', t('chat.acp.chosenNote', { name: 'Always' })]]);
    expect(notes('deny')).toEqual([['note', t('chat.acp.skippedNote')]]);
  });

  it('the agent’s own confirmation settles the card when the window did not', () => {
    const c = R.applyEvents(waiting, evs.slice(ask), o);
    expect(brief(c.rows).filter((r) => (r as unknown[])[0] === 'note')).toEqual([['note', 'chat.perm.allowedNote{"tool":"Bash"}']]);
    expect(c.pending).toEqual([]);
  });
});

describe('single events', () => {
  const base = turn(emptyConversation(), 'hi');
  const cases: Array<{ name: string; evs: R.Ev[]; rows: unknown[]; cmd?: string; compacted?: boolean }> = [
    {
      name: 'assistant text after a tool call starts a new row',
      evs: [
        { kind: 'assistant_text', text: 'a' },
        { kind: 'tool_use', tool_use_id: 'x', name: 'Bash', input: {} },
        { kind: 'assistant_text', text: 'b' },
        { kind: 'assistant_text', text: 'c' },
      ],
      rows: [['user', 'hi', 0, 1000, null], ['assistant', 'a'], ['tool', 'x', 'Bash', 'running', null], ['assistant', 'bc']],
    },
    {
      // The agent starts a turn of its own when a background command ends: no user message between.
      name: 'text after the turn ended starts a new row, and its pieces grow that row',
      evs: [
        { kind: 'assistant_text', text: 'a' },
        { kind: 'result', is_error: false },
        { kind: 'assistant_text', text: 'b' },
        { kind: 'assistant_text', text: 'c' },
        { kind: 'result', is_error: false },
      ],
      rows: [['user', 'hi', 0, 1000, 9000], ['assistant', 'a'], ['assistant', 'bc']],
    },
    {
      name: 'a result for an unknown tool call changes nothing',
      evs: [{ kind: 'tool_result', tool_use_id: 'nope', content: 'x', is_error: false }],
      rows: [['user', 'hi', 0, 1000, null]],
    },
    {
      name: 'an interaction_resolved without a pending prompt adds nothing',
      evs: [{ kind: 'interaction_resolved', request_id: 'r9', behavior: 'allow' }],
      rows: [['user', 'hi', 0, 1000, null]],
    },
    {
      name: 'a question closed by the agent’s time-out leaves a note',
      evs: [
        { kind: 'ask_user_question', request_id: 'q', questions: [] },
        { kind: 'interaction_resolved', request_id: 'q', behavior: 'cancel' },
      ],
      rows: [['user', 'hi', 0, 1000, null], ['note', 'chat.question.expired']],
    },
    {
      name: 'the same note twice in a row is shown once; a different level is another note',
      evs: [
        { kind: 'system_note', text: 'n' },
        { kind: 'system_note', text: 'n' },
        { kind: 'system_note', text: 'n', level: 'error' },
        { kind: 'system_note', text: 'n', level: 'warn' },
      ],
      rows: [['user', 'hi', 0, 1000, null], ['note', 'n'], ['note', 'n', 'error'], ['note', 'n']],
    },
    {
      name: 'the backend’s compaction note marks the context compacted',
      evs: [{ kind: 'system_note', text: '对话已压缩' }],
      rows: [['user', 'hi', 0, 1000, null], ['note', '对话已压缩']],
      compacted: true,
    },
  ];
  it.each(cases)('$name', ({ evs, rows, compacted }) => {
    const c = R.applyEvents(base, evs, o);
    expect(brief(c.rows)).toEqual(rows);
    if (compacted !== undefined) expect(c.compacted).toBe(compacted);
  });

  it('a successful /compact turn ends with the compacted note; a failed one without it', () => {
    const ok = R.applyEvent(turn(emptyConversation(), '/compact'), { kind: 'result', is_error: false }, o);
    expect(brief(ok.rows).at(-1)).toEqual(['note', R.COMPACTED_NOTE_KEY]);
    expect(ok.compacted).toBe(true);
    const failed = R.applyEvent(turn(emptyConversation(), '/compact'), { kind: 'result', is_error: true }, o);
    expect(failed.rows).toHaveLength(1);
  });

  it('ignores what the view does not show and returns the same object', () => {
    for (const kind of ['init', 'user_echo', 'control_permission', 'bg_task_started', 'no_such_kind']) {
      expect(R.applyEvent(base, { kind }, o)).toBe(base);
    }
    // A raw fragment is followed by its finished piece; showing both would repeat the text.
    for (const kind of ['assistant_delta', 'thinking_delta']) {
      expect(R.applyEvent(base, { kind, text: 'frag' }, o)).toBe(base);
    }
  });
});

describe('turns', () => {
  it('numbers user messages, withdraws a turn and cuts at an ordinal', () => {
    let c = turn(emptyConversation(), 'one');
    c = R.applyEvents(c, [{ kind: 'assistant_text', text: 'a1' }, { kind: 'result', is_error: false }], o);
    c = turn(c, 'two');
    expect(nextUserOrdinal(c)).toBe(2);
    expect(R.rowsSinceTurnStart(c)).toBe(1);
    const w = R.withdrawTurn(c, 1);
    expect(w.segments?.map((s) => s.kind)).toEqual(['text']);
    expect(brief(w.conv.rows)).toEqual([['user', 'one', 0, 1000, 9000], ['assistant', 'a1']]);
    expect(brief(R.cutAtOrdinal(c, 0).rows)).toEqual([]);
    expect(R.withdrawTurn(c, 7).conv).toBe(c);
  });

  it('marks where finished turns end; the running last turn has no footer', () => {
    let c = turn(emptyConversation(), 'one');
    c = R.applyEvent(c, { kind: 'assistant_text', text: 'a' }, o);
    c = turn(c, 'two');
    c = R.applyEvent(c, { kind: 'assistant_text', text: 'b' }, o);
    expect([...R.turnEnds(c.rows, false)]).toEqual([1, 3]);
    expect([...R.turnEnds(c.rows, true)]).toEqual([1]);
  });
});

describe('loaded history', () => {
  const c = R.fromHistory(history, t);

  it('gives the expected rows, with tool status from the result (an earlier turn is over)', () => {
    expect(brief(c.rows)).toEqual([
      ['user', 'list files', 0, 1000, 5000],
      ['thinking', 'hmm'],
      ['assistant', 'Sure.'],
      ['tool', 't1', 'Bash', 'ended', null],
      ['tool', 't2', 'Task', 'done', 'ok'],
      ['ask', 'Color? → Red'],
      ['note', '对话已压缩'],
      ['user', 'again', 1, null, null],
      ['context', 'L', 1],
    ]);
    expect(c.compacted).toBe(true);
  });

  it('nests entries under their tool call wherever they stand', () => {
    expect(brief(c.nested.t2!)).toEqual([['tool', 't3', 'Read', 'error', 'nope'], ['assistant', 'nested'], ['injected', 'go']]);
  });

  it('turns wire segments into composer segments', () => {
    const user = c.rows[0] as Extract<Row, { kind: 'user' }>;
    expect(user.segments.map((s) => s.kind)).toEqual(['text', 'file']);
    expect(user.segments[1]).toMatchObject({ absPath: '/w/a.txt', name: 'a.txt', ext: 'txt' });
  });

  it('live events continue a loaded conversation', () => {
    const next = R.applyEvents(turn(c, 'three'), [{ kind: 'tool_result', tool_use_id: 't1', content: 'late', is_error: false }], o);
    expect(brief(next.rows)[3]).toEqual(['tool', 't1', 'Bash', 'done', 'late']);
    expect(brief(next.rows).at(-1)).toEqual(['user', 'three', 2, 1000, null]);
    // A loaded message is finished: the agent's own later text is a message of its own.
    const loaded = R.fromHistory([{ role: 'user', text: 'q' }, { role: 'assistant', text: 'old' }], t);
    expect(brief(R.applyEvent(loaded, { kind: 'assistant_text', text: 'new' }, o).rows).slice(1)).toEqual([['assistant', 'old'], ['assistant', 'new']]);
  });

  it('a workflow run rebuilt from disk does not replace the live one', () => {
    const live = R.applyEvent(c, { kind: 'workflow_task_started', task_id: 'w', tool_use_id: 't2', workflow_name: 'live', summary: '' }, o);
    const merged = R.mergeWorkflowRuns(live, [
      { taskId: 'w', toolUseId: 't2', name: 'disk', status: 'completed', phases: [], agents: [], result: null, usage: null },
      { taskId: 'v', toolUseId: 't9', name: 'other', status: 'failed', phases: [], agents: [], result: 'r', usage: null },
    ]);
    expect(merged.workflows.t2!.name).toBe('live');
    expect(merged.workflows.t9!.status).toBe('failed');
  });
});

describe('usage', () => {
  it('uses the ratio when known, else the sum of the counts', () => {
    const u = { input_tokens: 1, cache_creation_input_tokens: 2, cache_read_input_tokens: 3, output_tokens: 4 };
    expect(usedTokens(u, 200_000)).toBe(10);
    expect(usedTokens({ ...u, used_ratio: 0.5 }, 200_000)).toBe(100_000);
    expect(usedTokens({ ...u, used_ratio: null }, 200_000)).toBe(10);
  });
});

describe('retries of a failed model call', () => {
  const retry = (attempt: number, delay: number, extra: Record<string, unknown> = { error_status: 401, error: 'authentication_failed' }): R.Ev => ({
    kind: 'api_retry',
    attempt,
    max_retries: 10,
    retry_delay_ms: delay,
    ...extra,
  });

  it('keep one note per turn that shows the latest attempt, and a new turn starts its own', () => {
    let c = turn(emptyConversation(), 'hi');
    c = R.applyEvents(c, [retry(1, 533), retry(2, 1098)], o);
    expect(brief(c.rows)).toEqual([
      ['user', 'hi', 0, 1000, null],
      ['note', 'chat.apiRetry{"status":401,"error":"authentication_failed","n":2,"m":10,"delay":"1.1"}\nchat.apiRetry.refusedKey{"status":401}'],
    ]);
    c = R.applyEvents(c, [{ kind: 'assistant_text', text: 'late answer' }, retry(3, 36022)], o);
    expect(brief(c.rows).slice(1)).toEqual([
      ['note', 'chat.apiRetry{"status":401,"error":"authentication_failed","n":3,"m":10,"delay":"36"}\nchat.apiRetry.refusedKey{"status":401}'],
      ['assistant', 'late answer'],
    ]);
    c = R.applyEvents(c, [{ kind: 'result', is_error: true }], o);
    c = turn(c, 'again', 2000);
    c = R.applyEvents(c, [retry(1, 500, { error: 'unknown' })], o);
    expect(brief(c.rows).slice(3)).toEqual([
      ['user', 'again', 1, 2000, null],
      ['note', 'chat.apiRetry.noStatus{"error":"unknown","n":1,"m":10,"delay":"0.5"}'],
    ]);
  });

  it('leave the delay out when the CLI names none (Codex reconnects at once)', () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ error_status: 401, error: 'Incorrect API key provided' }, 'chat.apiRetry.noDelay{"status":401,"error":"Incorrect API key provided","n":2,"m":5,"delay":"0.0"}\nchat.apiRetry.refusedKey{"status":401}'],
      [{ error: 'high demand' }, 'chat.apiRetry.noStatusNoDelay{"error":"high demand","n":2,"m":5,"delay":"0.0"}'],
      // OpenCode: no limit, and a delay only while the next try is ahead.
      [{ error: 'fake upstream failure', max_retries: 0, retry_delay_ms: 4100 }, 'chat.apiRetry.noStatusNoMax{"error":"fake upstream failure","n":2,"m":0,"delay":"4.1"}'],
      [{ error: 'fake upstream failure', max_retries: 0 }, 'chat.apiRetry.noStatusNoDelayNoMax{"error":"fake upstream failure","n":2,"m":0,"delay":"0.0"}'],
      [{ error_status: 429, error: 'slow down', max_retries: 0 }, 'chat.apiRetry.noDelayNoMax{"status":429,"error":"slow down","n":2,"m":0,"delay":"0.0"}'],
    ];
    for (const [extra, want] of cases) {
      const c = R.applyEvents(turn(emptyConversation(), 'hi'), [1, 2].map((n) => ({ kind: 'api_retry', attempt: n, max_retries: 5, retry_delay_ms: 0, ...extra })), o);
      expect(brief(c.rows).slice(1)).toEqual([['note', want]]);
    }
  });

  it('point a refused key to the provider at the first retry, and say when the turn ended the retries', () => {
    const cases: Array<[string, Record<string, unknown>, boolean]> = [
      ['401', { error_status: 401, error: 'invalid x-api-key' }, true],
      ['403', { error_status: 403, error: 'forbidden' }, true],
      ['500', { error_status: 500, error: 'Internal server error' }, false],
    ];
    for (const [name, extra, hint] of cases) {
      let c = R.applyEvents(turn(emptyConversation(), 'hi'), [retry(1, 500, extra)], o);
      const note = c.rows[1] as Extract<Row, { kind: 'note' }>;
      expect([name, note.text.includes('chat.apiRetry.refusedKey')]).toEqual([name, hint]);
      c = R.applyEvents(c, [{ kind: 'result', is_error: true }], o);
      const ended = c.rows[1] as Extract<Row, { kind: 'note' }>;
      expect([name, ended.text.startsWith('chat.apiRetry.ended'), ended.level, ended.retry]).toEqual([name, true, 'error', undefined]);
    }
  });

  it('point a refused key to the provider from the final error when the CLI did not retry, once a turn', () => {
    const hint = (status: number) => `chat.apiRetry.refusedKey{"status":${status}}`;
    const cases: Array<[string, string | null]> = [
      ['401 Incorrect API key provided', hint(401)], // Pi
      ['403 Forbidden', hint(403)],
      ['unexpected status 401 Unauthorized: Incorrect API key provided', hint(401)], // Codex
      ['{"statusCode": 403, "message": "no"}', hint(403)],
      ['500 The server had an error while processing your request', null],
      ['took 401 ms', null],
    ];
    for (const [text, want] of cases) {
      const c = R.applyEvents(turn(emptyConversation(), 'hi'), [{ kind: 'system_note', text, level: 'error' }, { kind: 'result', is_error: true }], o);
      expect([text, brief(c.rows).slice(2)]).toEqual([text, want ? [['note', want, 'error']] : []]);
    }
    // A retry note that already points there is enough.
    const retried = R.applyEvents(turn(emptyConversation(), 'hi'), [
      { kind: 'api_retry', attempt: 1, max_retries: 5, retry_delay_ms: 0, error_status: 401, error: 'Incorrect API key provided' },
      { kind: 'system_note', text: 'unexpected status 401 Unauthorized', level: 'error' },
      { kind: 'result', is_error: true },
    ], o);
    expect(retried.rows.filter((r) => r.kind === 'note' && r.text.includes('refusedKey'))).toHaveLength(1);
  });

  it('show a reply that is the CLI\'s failure as an error row, and a missing login with where to fix it', () => {
    const end = (text: string, isError: boolean) =>
      brief(R.applyEvents(turn(emptyConversation(), 'hi'), [{ kind: 'assistant_text', text }, { kind: 'result', is_error: isError }], o).rows).slice(1);
    expect(end('Not logged in · Please run /login', true)).toEqual([
      ['note', 'Not logged in · Please run /login', 'error'],
      ['note', 'chat.notLoggedIn', 'error'],
    ]);
    expect(end('API Error: 500 {"type":"error","error":{"type":"api_error","message":"boom"}}', true)).toEqual([
      ['note', 'API Error: 500 {"type":"error","error":{"type":"api_error","message":"boom"}}', 'error'],
    ]);
    // Claude Code marks its failure reply, which the program sends as an error note: the login hint follows it.
    const noted = R.applyEvents(turn(emptyConversation(), 'hi'), [{ kind: 'system_note', text: 'Not logged in · Please run /login', level: 'error' }, { kind: 'result', is_error: true }], o);
    expect(brief(noted.rows).slice(1)).toEqual([
      ['note', 'Not logged in · Please run /login', 'error'],
      ['note', 'chat.notLoggedIn', 'error'],
    ]);
    // Either way the pointer offers the providers page and the login.
    const replied = R.applyEvents(turn(emptyConversation(), 'hi'), [{ kind: 'assistant_text', text: 'Not logged in · Please run /login' }, { kind: 'result', is_error: true }], o);
    for (const c of [noted, replied]) expect(c.rows.filter((r) => r.kind === 'note' && r.action === 'login')).toHaveLength(1);
    // The same words in a turn that ended well, or an ordinary reply of a failed turn, stay replies.
    expect(end('API Error: 500 is what you saw', false)).toEqual([['assistant', 'API Error: 500 is what you saw']]);
    expect(end('half an answer', true)).toEqual([['assistant', 'half an answer']]);
  });

  it('name an unknown error when the agent gives none', () => {
    const c = R.applyEvents(turn(emptyConversation(), 'hi'), [retry(1, 500, {})], o);
    expect(brief(c.rows)[1]).toEqual(['note', 'chat.apiRetry.noStatus{"error":"chat.apiRetry.unknownError","n":1,"m":10,"delay":"0.5"}']);
  });
});

describe('an interrupted turn, live and loaded again', () => {
  // The live chat: a command started, the turn interrupted; the backend ends the card, the
  // window adds its note as the turn's result arrives.
  const live = R.applyEvents(
    turn(emptyConversation(), 'SLEEP_TOOL now', 1000),
    [
      { kind: 'tool_use', tool_use_id: 'c1', name: 'shell', input: { command: 'sleep 313' } },
      { kind: 'tool_result', tool_use_id: 'c1', content: '已被你中断', is_error: true },
      { kind: 'result', is_error: false },
      { kind: 'system_note', text: t('systemNote.interrupted') },
    ],
    { t, now: 1700 },
  );
  // The same turn as the history reader gives it back.
  const loaded = R.fromHistory(
    [
      { role: 'user', text: 'SLEEP_TOOL now', started_at_ms: 1000, ended_at_ms: 1700 },
      { role: 'tool_call', tool_use_id: 'c1', name: 'shell', input: { command: 'sleep 313' }, result: '已被你中断', is_error: true },
      { role: 'system_note', text: '已被你中断' },
    ],
    t,
  );

  it('reads the same: the card ended as interrupted, the note in the window language, the span to the end', () => {
    const expected = [
      ['user', 'SLEEP_TOOL now', 0, 1000, 1700],
      ['tool', 'c1', 'shell', 'error', 'systemNote.interrupted'],
      ['note', 'systemNote.interrupted'],
    ];
    expect(brief(live.rows)).toEqual(expected);
    expect(brief(loaded.rows)).toEqual(expected);
  });
});

// Notes a turn ended with that the agent's record lacks come back from the store with the
// level they were shown with; each turn reads as it did live, hints of an error included.
describe('notes kept with the turns they ended, live and loaded again', () => {
  const refused = '401 Incorrect API key provided';
  const stopped = 'Claude 进程已停止,本轮中断';
  let live = R.applyEvents(turn(emptyConversation(), 'one'), [{ kind: 'system_note', text: refused, level: 'error' }, { kind: 'result', is_error: true }], o);
  live = R.applyEvents(turn(live, 'two'), [
    { kind: 'system_note', text: stopped, level: 'warning' },
    { kind: 'system_note', text: refused, level: 'error' },
    { kind: 'system_note', text: 'Not logged in · Please run /login', level: 'error' },
    { kind: 'result', is_error: true },
  ], o);
  const loaded = R.fromHistory(
    [
      { role: 'user', text: 'one', started_at_ms: 1000, ended_at_ms: 9000 },
      { role: 'system_note', text: refused, level: 'error' },
      { role: 'user', text: 'two', started_at_ms: 1000, ended_at_ms: 9000 },
      { role: 'system_note', text: stopped, level: 'warning' },
      { role: 'system_note', text: refused, level: 'error' },
      { role: 'system_note', text: 'Not logged in · Please run /login', level: 'error' },
    ],
    t,
  );

  it('read the same: an error as an error with its pointers, once a turn; another level plainly', () => {
    const hint = ['note', 'chat.apiRetry.refusedKey{"status":401}', 'error'];
    const expected = [
      ['user', 'one', 0, 1000, 9000],
      ['note', refused, 'error'],
      hint,
      ['user', 'two', 1, 1000, 9000],
      ['note', stopped],
      ['note', refused, 'error'],
      hint,
      ['note', 'Not logged in · Please run /login', 'error'],
      ['note', 'chat.notLoggedIn', 'error'],
    ];
    expect(brief(live.rows)).toEqual(expected);
    expect(brief(loaded.rows)).toEqual(expected);
    expect(loaded.rows.filter((r) => r.kind === 'note' && r.action === 'login')).toHaveLength(1);
    // The loaded chat has no turn under way.
    expect(loaded.turnStart).toBe(-1);
  });
});

describe('a tool card whose turn is over', () => {
  const tools = (c: Conversation, parent?: string) => (parent ? c.nested[parent] ?? [] : c.rows).flatMap((r) => (r.kind === 'tool' ? [[r.toolUseId, r.status]] : []));
  it('stops spinning when the turn ends, its sub-agent cards too; a card with its result keeps it', () => {
    let c = turn(emptyConversation(), 'go');
    c = R.applyEvents(
      c,
      [
        { kind: 'tool_use', tool_use_id: 'a', name: 'Bash', input: {} },
        { kind: 'tool_use', tool_use_id: 'b', name: 'Task', input: {} },
        { kind: 'tool_use', tool_use_id: 'b1', name: 'Read', input: {}, parentToolUseId: 'b' },
        { kind: 'tool_use', tool_use_id: 'c', name: 'Read', input: {} },
        { kind: 'tool_result', tool_use_id: 'c', content: 'ok' },
      ],
      o,
    );
    expect(tools(c)).toEqual([['a', 'running'], ['b', 'running'], ['c', 'done']]);
    c = R.applyEvent(c, { kind: 'result' }, o);
    expect(tools(c)).toEqual([['a', 'ended'], ['b', 'ended'], ['c', 'done']]);
    expect(tools(c, 'b')).toEqual([['b1', 'ended']]);
    expect(R.endTools(c)).toBe(c);
  });
  it('in a history, only the last turn may still be running; with no turn running, none is', () => {
    const c = R.fromHistory(
      [
        { role: 'user', text: 'one' },
        { role: 'tool_call', tool_use_id: 'x', name: 'Bash', input: {} },
        { role: 'tool_call', tool_use_id: 'x1', name: 'Bash', input: {}, parentToolUseId: 'x' },
        { role: 'user', text: 'two' },
        { role: 'tool_call', tool_use_id: 'y', name: 'Bash', input: {} },
      ],
      t,
    );
    expect(tools(c)).toEqual([['x', 'ended'], ['y', 'running']]);
    expect(tools(c, 'x')).toEqual([['x1', 'ended']]);
    expect(tools(R.endTools(c))).toEqual([['x', 'ended'], ['y', 'ended']]);
  });
});
