import { describe, it, expect, beforeEach, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import type { Row } from './model';
import { RowContext, RowView, WorkingRow, workingStatus, type RowCtx } from './Rows';
import { fromHistory, restorePending, settleUndecided } from './reducer';
import { PendingCard } from './Cards';
import { questionOutcome } from './toolView';
import { t } from '../../i18n';
import { useChat } from './store';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import type { Task } from '../../services/types';
import { ProvidersPage } from '../providers/ProvidersPage';

const ctx = (taskId: number): RowCtx => ({ taskId, canRewrite: true, running: false, checkpointStamp: '', onEdit: () => {} });
const tool = (toolUseId: string, name: string, input: unknown, result: string | null = 'ok'): Row => ({
  kind: 'tool',
  id: `row-${toolUseId}`,
  toolUseId,
  name,
  input,
  result,
  isError: false,
  status: result === null ? 'running' : 'done',
});

async function open(details: HTMLElement) {
  await act(async () => {
    (details as HTMLDetailsElement).open = true;
    fireEvent(details, new Event('toggle'));
  });
}

// The test page has no CSS.escape; tool-use ids need no escaping anyway.
if (typeof globalThis.CSS === 'undefined') (globalThis as unknown as { CSS: { escape: (s: string) => string } }).CSS = { escape: (x: string) => x.replace(/["\\]/g, '\\$&') };

describe('tool rows', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge().install();
    useChat.setState({ convs: {}, composers: {} });
  });

  it('a message to a sub-agent gets a button that jumps to the call that started it', async () => {
    bridge.answer('resolve_send_message_target', (a: Record<string, unknown>) => (a.to === 'worker' ? 'toolu_sub' : null));
    render(
      <RowContext.Provider value={ctx(11)}>
        <RowView row={tool('toolu_sub', 'Task', { description: 'worker' })} />
        <RowView row={tool('toolu_send', 'SendMessage', { to: 'worker', message: 'go on' })} />
        <RowView row={tool('toolu_main', 'SendMessage', { to: 'main', message: 'x' })} />
        <RowView row={tool('toolu_nobody', 'SendMessage', { to: 'nobody', message: 'x' })} />
      </RowContext.Provider>,
    );
    const [sub, send, main, nobody] = screen.getAllByTestId('row-tool');
    for (const d of [send!, main!, nobody!]) await open(d);
    await flush();
    // Only the known recipient gets the button; "main" is never asked for.
    expect(screen.getAllByTestId('send-target')).toHaveLength(1);
    expect(bridge.called('resolve_send_message_target').map((c) => c.args.to).sort()).toEqual(['nobody', 'worker']);
    let scrolled = '';
    (sub as HTMLElement).scrollIntoView = function (this: HTMLElement) {
      scrolled = this.dataset.toolUseId ?? '';
    };
    fireEvent.click(screen.getByTestId('send-target'));
    expect(scrolled).toBe('toolu_sub');
    expect((sub as HTMLDetailsElement).open).toBe(true);
  });

  it('an edit shows its diff; a command its text; the output only once the row is opened', async () => {
    render(
      <RowContext.Provider value={ctx(12)}>
        <RowView row={tool('e1', 'Edit', { file_path: '/w/a.ts', old_string: 'const a = 1;', new_string: 'const a = 2;' }, 'edited')} />
        <RowView row={tool('b1', 'Bash', { command: 'npm test' }, null)} />
      </RowContext.Provider>,
    );
    const [edit, bash] = screen.getAllByTestId('row-tool');
    expect(edit!.textContent).toContain('/w/a.ts');
    expect(edit!.querySelector('.diff')).toBeNull();
    await open(edit!);
    expect(edit!.querySelector('.diff-del')!.textContent).toContain('const a = 1;');
    expect(edit!.querySelector('.diff-add')!.textContent).toContain('const a = 2;');
    expect(edit!.textContent).toContain('edited');
    expect(bash!.classList.contains('status-running')).toBe(true);
    await open(bash!);
    expect(bash!.querySelector('.tool-input')!.textContent).toContain('$ npm test');
  });

  it('a sub-agent card shows its latest state with what earlier changes named', () => {
    useChat.setState({
      convs: {
        14: {
          rows: [],
          nested: {},
          pending: [],
          workflows: {},
          subAgents: {
            call_sub: [
              { agentId: 'ses_c', agentType: 'explore', status: 'created' },
              { agentId: 'ses_c', status: 'started' },
              { agentId: 'ses_c', status: 'failed', error: 'model gone' },
            ],
          },
          usage: null,
          compacted: false,
          turnCommand: null,
          turnStart: -1,
          version: 1,
        },
      },
    });
    render(
      <RowContext.Provider value={ctx(14)}>
        <RowView row={tool('call_sub', 'subagent', { preset: 'explore' })} />
      </RowContext.Provider>,
    );
    const card = screen.getByTestId('subagent-card');
    expect(card.dataset.status).toBe('failed');
    expect(card.textContent).toContain('explore');
    expect(card.textContent).toContain('ses_c');
    expect(card.textContent).toContain('model gone');
  });

  it('a sub-agent’s own rows appear under its call when opened', async () => {
    useChat.setState({
      convs: {
        13: {
          rows: [],
          nested: { toolu_t: [{ kind: 'assistant', id: 'n1', text: 'nested words' }] },
          pending: [],
          workflows: {},
          subAgents: {},
          usage: null,
          compacted: false,
          turnCommand: null,
          turnStart: -1,
          version: 1,
        },
      },
    });
    render(
      <RowContext.Provider value={ctx(13)}>
        <RowView row={tool('toolu_t', 'Task', { description: 'scan' })} />
      </RowContext.Provider>,
    );
    const row = screen.getByTestId('row-tool');
    expect(row!.textContent).not.toContain('nested words');
    await open(row);
    expect(row!.textContent).toContain('nested words');
  });
});

describe('the working row of a running turn', () => {
  it('counts the time since the turn began and, from 30 s without an event, the silence', () => {
    const cases: Array<[number, number, ReturnType<typeof workingStatus>]> = [
      [5_000, 5_000, { elapsed: '5s', silent: null }],
      [40_000, 20_000, { elapsed: '40s', silent: null }],
      [40_000, 10_000, { elapsed: '40s', silent: '30s' }],
      [190_000, 10_000, { elapsed: '3m10s', silent: '3m0s' }],
    ];
    for (const [now, last, want] of cases) expect(workingStatus(now, 0, last)).toEqual(want);
  });

  it('ticks once a second while it is shown', () => {
    vi.useFakeTimers();
    try {
      const start = Date.now();
      render(<WorkingRow label="Working…" startedAt={start} lastEventAt={start} />);
      expect(screen.queryByTestId('working-silent')).toBeNull();
      act(() => void vi.advanceTimersByTime(31_000));
      expect(screen.getByTestId('working-elapsed').textContent).toContain('31s');
      expect(screen.getByTestId('working-silent').textContent).toContain('31s');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the note of a CLI without a login', () => {
  let bridge: FakeBridge;
  const note: Row = { kind: 'note', id: 'n1', text: 'chat.notLoggedIn', level: 'error', action: 'login' };
  const task = (id: number, cli_kind: string) => ({ id, workspace_id: 1, title: 't', status: 'idle', cli_kind }) as unknown as Task;
  beforeEach(() => {
    bridge = new FakeBridge().install();
    useToasts.setState({ toasts: [] });
    useApp.setState({ view: 'workspace', activeSettingsCategory: null, providerFocus: null, tasksByWs: { 1: [task(21, 'claude'), task(22, 'qoder'), task(23, 'pi')] } });
  });
  const show = (taskId: number) =>
    render(
      <RowContext.Provider value={ctx(taskId)}>
        <RowView row={note} />
      </RowContext.Provider>,
    );

  it('opens the model providers page on the login row of the task’s own CLI', () => {
    const cases: Array<[number, string | null]> = [
      [21, 'claude-oauth'],
      [22, 'qoder-oauth'],
      // A family with no login of its own opens the page on its first provider.
      [23, null],
    ];
    for (const [taskId, focus] of cases) {
      useApp.setState({ view: 'workspace', activeSettingsCategory: null, providerFocus: null });
      const { unmount } = show(taskId);
      fireEvent.click(screen.getByTestId('login-open-providers'));
      expect([useApp.getState().view, useApp.getState().activeSettingsCategory, useApp.getState().providerFocus]).toEqual(['settings', 'modelProviders', focus]);
      unmount();
    }
  });

  it('starts that CLI’s login from the chat and says how it ended', async () => {
    let finish: (v: unknown) => void = () => {};
    bridge.answer('provider_oauth_login', () => new Promise((r) => (finish = r)));
    show(22);
    const button = screen.getByTestId('login-start');
    fireEvent.click(button);
    expect(bridge.called('provider_oauth_login').map((c) => c.args)).toEqual([{ providerId: 'qoder-oauth' }]);
    // While the CLI's login runs, the button cannot start a second one.
    await flush();
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      finish({ ok: false, message: 'device code expired' });
      await flush();
    });
    expect((button as HTMLButtonElement).disabled).toBe(false);
    expect(useToasts.getState().toasts.map((x) => [x.kind, x.title, x.description])).toEqual([['error', 'Login failed', 'device code expired']]);

    bridge.answer('provider_oauth_login', { ok: true, message: null });
    await act(async () => {
      fireEvent.click(button);
      await flush();
    });
    expect(useToasts.getState().toasts.map((x) => x.kind)).toEqual(['error', 'success']);
  });

  it('the page opened on a login row shows it, once', async () => {
    const oauth = (id: string, name: string) => ({ id, kind: 'oauth', name, models: [], modelMap: {}, modelContextWindows: {}, enabled: true });
    bridge
      .answer('list_model_providers', [oauth('codex-oauth', 'Codex'), oauth('claude-oauth', 'Claude Code')])
      .answer('cli_paths_status', {})
      .answer('provider_oauth_status', { loggedIn: false, detail: null });
    useApp.getState().showProvider('claude-oauth');
    const first = render(<ProvidersPage />);
    await act(() => flush());
    expect(screen.getByTestId('provider-list').querySelector('.active')?.getAttribute('data-provider')).toBe('claude-oauth');
    expect(screen.getByTestId('oauth-login')).toBeTruthy();
    expect(useApp.getState().providerFocus).toBeNull();
    first.unmount();
    render(<ProvidersPage />);
    await act(() => flush());
    expect(screen.getByTestId('provider-list').querySelector('.active')?.getAttribute('data-provider')).toBe('codex-oauth');
  });
});

// A reloaded history keeps the marks the backend wrote into a question's row, the answer it
// sent for a denied call and the end of a call its agent went in the middle of; the window shows them in its language, and what the agent asked, the
// user answered and a tool printed as they stand, however like a mark.
describe('the program\'s marks in a reloaded chat', () => {
  const history = [
    { role: 'user', text: '开始' },
    { role: 'tool_ask', text: 'AskUserQuestion\n选哪个颜色？ → (未答)\nSize? → (未答)' },
    { role: 'tool_ask', text: 'AskUserQuestion\nColor? → 讨论' },
    { role: 'tool_ask', text: 'AskUserQuestion\nColor? → (未答)\nSize? → 讨论' },
    { role: 'tool_call', tool_use_id: 'b1', name: 'Bash', input: { command: 'rm -rf build' }, result: '用户拒绝', is_error: true },
    { role: 'tool_call', tool_use_id: 'b2', name: 'Bash', input: { command: 'echo 用户拒绝' }, result: '用户拒绝', is_error: false },
    { role: 'tool_call', tool_use_id: 'b3', name: 'Bash', input: { command: 'sleep 9' }, result: '智能体已退出，调用中断', is_error: true },
  ];
  it.each([
    {
      locale: 'en' as const,
      asks: ['AskUserQuestion\n选哪个颜色？ → (unanswered)\nSize? → (unanswered)', 'AskUserQuestion\nColor? → Discuss first', 'AskUserQuestion\nColor? → (未答)\nSize? → 讨论'],
      outputs: ['Denied by the user', '用户拒绝', 'Cut off: the agent exited'],
    },
    {
      locale: 'zh' as const,
      asks: ['AskUserQuestion\n选哪个颜色？ → (未答)\nSize? → (未答)', 'AskUserQuestion\nColor? → 讨论', 'AskUserQuestion\nColor? → (未答)\nSize? → 讨论'],
      outputs: ['用户拒绝', '用户拒绝', '智能体已退出，调用中断'],
    },
  ])('in the $locale window', async ({ locale, asks, outputs }) => {
    new FakeBridge().install();
    useChat.setState({ convs: {}, composers: {} });
    useApp.setState({ locale });
    // As the window shows it once the program has said that no question of it still waits.
    const rows = settleUndecided(fromHistory(history, t).rows);
    const { container } = render(
      <RowContext.Provider value={ctx(13)}>
        {rows.map((r) => (
          <RowView key={r.id} row={r} />
        ))}
      </RowContext.Provider>,
    );
    expect([...container.querySelectorAll('.row-ask pre')].map((e) => e.textContent)).toEqual(asks);
    for (const d of screen.getAllByTestId('row-tool')) await open(d);
    expect([...container.querySelectorAll('.tool-output pre')].map((e) => e.textContent)).toEqual(outputs);
    // A call its agent went in the middle of failed, with the crash as its reason.
    expect(container.querySelector('[data-tool-use-id="b3"]')?.classList.contains('status-error')).toBe(true);
  });
});

// A note kept with the turn it ended reads back styled as the live one: an error as an error.
describe('a reloaded turn-end note', () => {
  it('is styled by the level it was shown with', () => {
    new FakeBridge().install();
    useApp.setState({ locale: 'en' });
    const history = [
      { role: 'user', text: 'go' },
      { role: 'system_note', text: 'Claude 进程已停止,本轮中断', level: 'warning' },
      { role: 'system_note', text: 'Claude 进程意外退出', level: 'error' },
      { role: 'system_note', text: '已被你中断' },
    ];
    render(
      <RowContext.Provider value={ctx(14)}>
        {fromHistory(history, t).rows.map((r) => (
          <RowView key={r.id} row={r} />
        ))}
      </RowContext.Provider>,
    );
    expect(screen.getAllByTestId('row-note').map((e) => [e.textContent, e.classList.contains('error')])).toEqual([
      ['The Claude process stopped, so this turn was cut off', false],
      ['Claude 进程意外退出', true],
      ['Interrupted by you', false],
    ]);
  });
});

// A question whose answers the family kept apart lists them as the card listed its choices,
// in the window's language; the row reads as answered.
describe('a reloaded question with its answers apart', () => {
  const history = [
    { role: 'user', text: 'pick' },
    {
      role: 'tool_ask',
      text: 'Color? → Red、Blue\nSize? → XL',
      answers: [
        { question: 'Color?', answers: ['Red', 'Blue'] },
        { question: 'Size?', answers: ['XL'] },
      ],
    },
  ];
  it.each([
    ['en', 'Color? → Red, Blue\nSize? → XL', 'Questions answered'],
    ['zh', 'Color? → Red、Blue\nSize? → XL', '已回答提问'],
  ] as const)('in the %s window', (locale, shown, outcome) => {
    new FakeBridge().install();
    useApp.setState({ locale });
    const { container } = render(
      <RowContext.Provider value={ctx(15)}>
        {fromHistory(history, t).rows.map((r) => (
          <RowView key={r.id} row={r} />
        ))}
      </RowContext.Provider>,
    );
    expect(container.querySelector('.row-ask pre')?.textContent).toBe(shown);
    expect(screen.getByTestId('row-ask-outcome').textContent).toBe(outcome);
    cleanup();
  });
});

// A reloaded question reads as the live chat read once it was settled: headed by the note that
// took its card's place, with no call to answer; one still waiting comes back as its card.
describe('a reloaded question', () => {
  const clarified = (qs: string[]) =>
    'The user wants to clarify these questions.\n    This means they may have additional information, context or questions for you.\n    Questions asked:' +
    qs.map((q) => `\n- "${q}"\n  (No answer provided)`).join('');
  const rows = [
    // Claude Code and Qoder
    ['answered', 'AskUserQuestion\nColor? → Red\nSize? → '],
    ['answered', 'AskUserQuestion\nColor? → (未答)\nSize? → 讨论'],
    ['answered', 'AskUserQuestion\n写 → (未答) 可以吗？ → 可以'],
    ['discussed', 'AskUserQuestion\n要删除 build 吗？ → 讨论\nSize? → 讨论'],
    ['expired', 'AskUserQuestion\nColor? → (未答)\nSize? → (未答)'],
    // A result that was no answer (a denial, an interruption).
    ['expired', 'AskUserQuestion\nColor? → \nSize? → '],
    ['expired', 'AskUserQuestion'],
    // dsh
    ['answered', 'Color? → Red、Blue\nSize? → XL'],
    ['discussed', ['Color?', 'Size?'].map((q) => `${q} → ${clarified(['Color?', 'Size?'])}`).join('\n')],
    ['expired', ''],
    ['expired', 'cancelled'],
  ] as const;

  it.each(rows)('%s: %j', (outcome, text) => {
    expect(questionOutcome(text)).toBe(outcome);
  });

  const notes = {
    en: { answered: 'Questions answered', discussed: 'Asked to discuss the questions', expired: 'Question expired', waiting: 'Your answer is needed' },
    zh: { answered: '已回答提问', discussed: '已要求先讨论提问', expired: '提问已失效', waiting: '需要你回答' },
  };
  const waiting = [{ question: 'Keep the logs?', header: 'Logs', multiSelect: false, options: [{ label: 'Yes' }] }];
  const history = [{ role: 'user', text: 'tidy the build' }, ...rows.map(([, text]) => ({ role: 'tool_ask', text })), { role: 'tool_ask', text: 'AskUserQuestion\nKeep the logs? → (未答)' }];

  it.each(['en', 'zh'] as const)('in the %s window, each heading is the live note, and the waiting one is its card', (locale) => {
    new FakeBridge().install();
    useChat.setState({ convs: {}, composers: {} });
    useApp.setState({ locale });
    const c = restorePending(fromHistory(history, t), [{ kind: 'ask_user_question', request_id: 'q9', questions: waiting }], new Set(), 1);
    const { container } = render(
      <RowContext.Provider value={ctx(13)}>
        {c.rows.map((r) => (
          <RowView key={r.id} row={r} />
        ))}
        {c.pending.map((p) => (
          <PendingCard key={p.requestId} taskId={13} p={p} />
        ))}
      </RowContext.Provider>,
    );
    const n = notes[locale];
    expect(screen.getAllByTestId('row-ask-outcome').map((e) => e.textContent)).toEqual(rows.map(([outcome]) => n[outcome]));
    expect(within(screen.getByTestId('question-card')).getByText(n.waiting)).toBeTruthy();
    expect(within(screen.getByTestId('question-card')).getByText('Keep the logs?')).toBeTruthy();
    // The call to answer, and its buttons, only on the card.
    const settled = [...container.querySelectorAll('.row-ask')];
    expect(settled.map((e) => e.textContent).filter((x) => x?.includes(n.waiting))).toEqual([]);
    expect(settled.flatMap((e) => [...e.querySelectorAll('button, input')])).toEqual([]);
    cleanup();
  });
});

// What a reloaded chat shows, row by row: a question's heading, a note, a tool card.
function shownRows(history: unknown[], listed: { kind: string; [k: string]: unknown }[] = []): string[] {
  const c = restorePending(fromHistory(history, t), listed, new Set(), 1);
  const { container } = render(
    <RowContext.Provider value={ctx(14)}>
      {c.rows.map((r) => (
        <RowView key={r.id} row={r} />
      ))}
    </RowContext.Provider>,
  );
  const shown = [...container.querySelectorAll('[data-testid="row-ask-outcome"], [data-testid="row-note"], [data-testid="row-tool"], .row-user')].map((e) =>
    e.matches('.row-user') ? 'user' : e.matches('[data-testid="row-tool"]') ? 'tool' : `${e.matches('[data-testid="row-note"]') ? 'note' : 'ask'}: ${e.textContent}`,
  );
  cleanup();
  return shown;
}

// The user's interrupt while a question waited took its card away, and the live chat said only
// that the turn was interrupted; a reload says the same, whichever agent kept the question.
describe('a reloaded question the user interrupted', () => {
  const user = { role: 'user', text: 'tidy the build' };
  const interrupted = { role: 'system_note', text: '已被你中断' };
  const cutCall = { role: 'tool_call', tool_use_id: 'b1', name: 'Bash', input: { command: 'make' }, result: '已被你中断', is_error: true };
  it.each([
    // Claude Code and Qoder: the CLI answers the cut question with its refusal, then marks the interrupt.
    { name: 'a refusal for an answer', history: [user, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → ' }, interrupted], want: ['user', 'note: Interrupted by you'] },
    { name: 'beside a call the interrupt cut', history: [user, cutCall, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → \nSize? → ' }, interrupted], want: ['user', 'tool', 'note: Interrupted by you'] },
    // Pi: a failed question tool, and the turn's kept note at its end.
    { name: 'no answer at all', history: [user, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → (未答)' }, interrupted], want: ['user', 'note: Interrupted by you'] },
    // dsh
    { name: 'a cancelled question without its head', history: [user, { role: 'tool_ask', text: 'cancelled' }, interrupted], want: ['user', 'note: Interrupted by you'] },
    // OpenCode: its question tool's card, cut with the turn, and no note of the question.
    { name: 'a question tool of its own', history: [user, { role: 'tool_call', tool_use_id: 'q1', name: 'question', input: {}, result: 'Tool execution aborted', is_error: true }, interrupted], want: ['user', 'tool', 'note: Interrupted by you'] },
    // Settled before the interrupt: each reads as it was settled.
    { name: 'answered, then interrupted', history: [user, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → Red' }, interrupted], want: ['user', 'ask: Questions answered', 'note: Interrupted by you'] },
    { name: 'lapsed, and the agent went on before the interrupt', history: [user, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → ' }, { role: 'assistant', text: 'Going on without it.' }, interrupted], want: ['user', 'ask: Question expired', 'note: Interrupted by you'] },
    { name: 'lapsed in a turn before the interrupted one', history: [user, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → (未答)' }, { role: 'user', text: 'again' }, interrupted], want: ['user', 'ask: Question expired', 'user', 'note: Interrupted by you'] },
    { name: 'lapsed, and the turn not interrupted', history: [user, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → ' }, cutCall], want: ['user', 'ask: Question expired', 'tool'] },
  ])('$name', ({ history, want }) => {
    new FakeBridge().install();
    useChat.setState({ convs: {}, composers: {} });
    useApp.setState({ locale: 'en' });
    expect(shownRows(history)).toEqual(want);
  });
});

// A reloaded question without an answer may still wait: until the program has said whether it
// does, its row claims nothing, and then it is either its waiting card or a lapsed question.
describe('a reloaded question without an answer', () => {
  const waiting = [{ question: 'Color?', header: 'Pick', multiSelect: false, options: [{ label: 'Red' }, { label: 'Blue' }] }];
  const history = [{ role: 'user', text: 'pick one' }, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → (未答)' }];
  it.each(['en', 'zh'] as const)('in the %s window, reads as neither waiting nor expired before the list of prompts', (locale) => {
    new FakeBridge().install();
    useApp.setState({ locale });
    const { container } = render(
      <RowContext.Provider value={ctx(15)}>
        {fromHistory(history, t).rows.map((r) => (
          <RowView key={r.id} row={r} />
        ))}
      </RowContext.Provider>,
    );
    expect(container.querySelectorAll('.row-ask')).toHaveLength(0);
    expect(container.textContent).not.toContain(t('chat.question.expired'));
    cleanup();
  });

  it.each([
    { name: 'listed as waiting: its card alone', listed: [{ kind: 'ask_user_question', request_id: 'q1', questions: waiting }], want: ['user'], cards: 1 },
    { name: 'not listed: it lapsed', listed: [], want: ['user', 'ask: Question expired'], cards: 0 },
  ])('$name', ({ listed, want, cards }) => {
    new FakeBridge().install();
    useApp.setState({ locale: 'en' });
    expect(shownRows(history, listed)).toEqual(want);
    expect(restorePending(fromHistory(history, t), listed, new Set(), 1).pending).toHaveLength(cards);
  });
});

// OpenCode shows its question tool as a call whose card holds the answers; the note beside it
// reads as the one the live chat put there, in the window's language.
describe('a reloaded question tool of its own', () => {
  const card = { role: 'tool_call', tool_use_id: 'q1', name: 'question', input: {}, result: 'User has answered your questions: "Which colour?"="Red".', is_error: false };
  it.each([
    { locale: 'en' as const, answered: 'Questions answered', expired: 'Question expired' },
    { locale: 'zh' as const, answered: '已回答提问', expired: '提问已失效' },
  ])('in the $locale window, the note is the live one, and no question row repeats the answer', ({ locale, answered, expired }) => {
    new FakeBridge().install();
    useApp.setState({ locale });
    const history = [{ role: 'user', text: 'ask me' }, card, { role: 'system_note', text: '已回答提问' }, { ...card, tool_use_id: 'q2', result: 'The user dismissed this question', is_error: true }, { role: 'system_note', text: '提问已失效' }];
    expect(shownRows(history)).toEqual(['user', 'tool', `note: ${answered}`, 'tool', `note: ${expired}`]);
    expect([answered, expired]).toEqual([t('chat.question.answered'), t('chat.question.expired')]);
  });
});
