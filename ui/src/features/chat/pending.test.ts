// The prompts a page is told when it was not there when they came: the backend's list is
// merged with what arrived live meanwhile, and a listed question replaces its unanswered row.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { taskViews, patchView, emptyView, viewOf } from '../../services/taskViews';
import { emptyConversation, type Conversation, type Pending } from './model';
import * as Red from './reducer';
import { convOf, finishInterrupt, flushEvents, markStopping, openTask, receiveEvent, restorePending, useChat } from './store';

const questions = [{ question: 'Color?', header: 'Pick', multiSelect: false, options: [{ label: 'Red', description: 'warm' }, { label: 'Blue' }] }];
const perm = (id: string, tool = 'Bash') => ({ kind: 'permission_request', request_id: id, tool_name: tool, input: { command: 'ls' } });
const ask = (id: string) => ({ kind: 'ask_user_question', request_id: id, questions });
const held = (id: string, since = 1): Pending => ({ requestId: id, type: 'permission', toolName: 'Bash', input: { command: 'ls' }, questions: null, since });
const ids = (c: Conversation) => c.pending.map((p) => p.requestId);

describe('restorePending (reducer)', () => {
  it.each([
    { name: 'listed prompts become cards, oldest first', before: [], listed: [perm('p1'), ask('q1')], arrived: [], want: ['p1', 'q1'] },
    { name: 'a card not listed was settled meanwhile', before: ['p0'], listed: [perm('p1')], arrived: [], want: ['p1'] },
    { name: 'a card that arrived live while the list was on its way stays', before: ['p2'], listed: [perm('p1')], arrived: ['p2'], want: ['p1', 'p2'] },
    { name: 'an empty list clears the cards', before: ['p0'], listed: [], arrived: [], want: [] },
    { name: 'a listed id is one card', before: ['p1'], listed: [perm('p1'), perm('p1')], arrived: ['p1'], want: ['p1'] },
    { name: 'other kinds are not cards', before: [], listed: [{ kind: 'result' }, { kind: 'permission_request', tool_name: 'x' }], arrived: [], want: [] },
  ])('$name', ({ before, listed, arrived, want }) => {
    const c = { ...emptyConversation(), pending: before.map((id) => held(id)) };
    expect(ids(Red.restorePending(c, listed, new Set(arrived), 50))).toEqual(want);
  });

  it('keeps what the live card had, and its waiting time when it was already shown', () => {
    const c = Red.restorePending({ ...emptyConversation(), pending: [held('p1', 7)] }, [perm('p1', 'Edit'), ask('q1')], new Set(), 50);
    expect(c.pending).toEqual([
      { requestId: 'p1', type: 'permission', toolName: 'Edit', input: { command: 'ls' }, questions: null, since: 7 },
      { requestId: 'q1', type: 'question', toolName: 'AskUserQuestion', input: null, questions, since: 50 },
    ]);
    const same = Red.restorePending(c, [perm('p1', 'Edit'), ask('q1')], new Set(), 60);
    expect(same.pending.map((p) => p.since)).toEqual([7, 50]);
  });

  it('a listed question takes the place of its unanswered row from the transcript, and only that row', () => {
    const t: Red.Translate = (k) => k;
    const loaded = Red.fromHistory(
      [
        { role: 'user', text: 'ask me' },
        { role: 'tool_ask', text: 'AskUserQuestion\nColor? → Red' },
        { role: 'tool_ask', text: 'AskUserQuestion\nSize? → (未答)' },
        { role: 'tool_ask', text: 'AskUserQuestion\nColor? → (未答)' },
      ],
      t,
    );
    const c = Red.restorePending(loaded, [ask('q1')], new Set(), 1);
    expect(c.rows.filter((r) => r.kind === 'ask').map((r) => (r as { text: string }).text)).toEqual(['AskUserQuestion\nColor? → Red', 'AskUserQuestion\nSize? → (未答)']);
    expect(ids(c)).toEqual(['q1']);
    // Nothing listed, nothing held: the rows without an answer lapsed, and once they read so the
    // conversation is left as it was.
    const lapsed = Red.restorePending(loaded, [], new Set(), 1);
    expect(lapsed.rows.map((r) => r.kind === 'ask' && r.undecided === true)).toEqual([false, false, false, false]);
    expect(Red.restorePending(lapsed, [], new Set(), 1)).toBe(lapsed);
  });
});

describe('restorePending (store)', () => {
  const T = 8101;
  let bridge: FakeBridge;
  let answer: (v: unknown) => void;

  beforeEach(() => {
    bridge = new FakeBridge().install();
    bridge.answer('list_pending_interactions', () => new Promise((r) => (answer = r)));
    useChat.setState({ convs: {}, load: {} });
    patchView(taskViews, T, () => ({ ...emptyView(), runState: 'running' }));
  });
  afterEach(() => flushEvents());

  it('shows the listed cards, and the task waits for the user', async () => {
    const p = restorePending(T);
    expect(bridge.called('list_pending_interactions')).toEqual([{ cmd: 'list_pending_interactions', args: { taskId: T } }]);
    answer([perm('p1'), ask('q1')]);
    await p;
    expect(ids(convOf(T))).toEqual(['p1', 'q1']);
    expect(convOf(T).pending[1]!.questions).toEqual(questions);
    expect(viewOf(taskViews, T).runState).toBe('waiting');
  });

  it('what happens while the list is on its way wins over the list', async () => {
    const p = restorePending(T);
    receiveEvent(T, { kind: 'interaction_resolved', request_id: 'p1', behavior: 'allow' });
    receiveEvent(T, perm('p3'));
    answer([perm('p1'), perm('p2')]);
    await p;
    // p1 was answered in another window after the list was made; p3 came live.
    expect(ids(convOf(T))).toEqual(['p2', 'p3']);
  });

  it('a turn that ended while the list was on its way leaves no card from it', async () => {
    const p = restorePending(T);
    receiveEvent(T, { kind: 'result', is_error: false });
    answer([perm('p1')]);
    await p;
    expect(ids(convOf(T))).toEqual([]);
  });

  it('a failed listing changes nothing', async () => {
    bridge.answer('list_pending_interactions', () => Promise.reject('boom'));
    receiveEvent(T, perm('p1'));
    await restorePending(T);
    flushEvents();
    expect(ids(convOf(T))).toEqual(['p1']);
  });

  it('a task opened in the page is listed after its history, and again when the wire comes back', async () => {
    bridge.answer('load_history', [{ role: 'user', text: 'go' }, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → (未答)' }]);
    bridge.answer('reconstruct_workflow_runs', []);
    bridge.answer('task_last_usage', null);
    openTask(T);
    await flush();
    answer([ask('q1')]);
    await flush();
    expect(convOf(T).rows.map((r) => r.kind)).toEqual(['user']);
    expect(ids(convOf(T))).toEqual(['q1']);

    // The question was answered while the wire was down; the page learns it when it is back.
    bridge.setState('closed');
    bridge.setState('open');
    expect(bridge.called('list_pending_interactions')).toHaveLength(2);
    answer([]);
    await flush();
    expect(ids(convOf(T))).toEqual([]);
    // The first connection of a page is no reconnection.
    bridge.setState('open');
    expect(bridge.called('list_pending_interactions')).toHaveLength(2);
  });
});

// A reload shows a question whose transcript holds no answer only once the program has said
// whether it still waits: never "expired" for the round trip before its card comes.
describe('a reloaded question without an answer, while the prompts are listed', () => {
  const T = 8102;
  let bridge: FakeBridge;
  let answer: (v: unknown) => void;
  let fail: (e: unknown) => void;

  beforeEach(() => {
    bridge = new FakeBridge().install();
    bridge.answer('list_pending_interactions', () => new Promise((r, j) => ((answer = r), (fail = j))));
    bridge.answer('load_history', [{ role: 'user', text: 'go' }, { role: 'tool_ask', text: 'AskUserQuestion\nColor? → (未答)' }, { role: 'tool_ask', text: 'AskUserQuestion\nSize? → M' }]);
    bridge.answer('reconstruct_workflow_runs', []);
    bridge.answer('task_last_usage', null);
    useChat.setState({ convs: {}, load: {} });
    patchView(taskViews, T, () => ({ ...emptyView(), runState: 'running' }));
  });
  afterEach(() => flushEvents());

  const asks = () => convOf(T).rows.flatMap((r) => (r.kind === 'ask' ? [`${r.undecided ? 'undecided' : 'settled'}: ${r.text}`] : []));

  it.each([
    { name: 'it still waits: its card takes the row’s place', reply: () => answer([ask('q1')]), want: ['settled: AskUserQuestion\nSize? → M'], cards: ['q1'] },
    { name: 'it waits no longer: the row reads as lapsed', reply: () => answer([]), want: ['settled: AskUserQuestion\nColor? → (未答)', 'settled: AskUserQuestion\nSize? → M'], cards: [] },
    {
      name: 'the list failed: the row still claims nothing',
      reply: () => fail('boom'),
      want: ['undecided: AskUserQuestion\nColor? → (未答)', 'settled: AskUserQuestion\nSize? → M'],
      cards: [],
    },
  ])('$name', async ({ reply, want, cards }) => {
    openTask(T);
    await flush();
    // The history is shown; the list of prompts is on its way.
    expect(bridge.called('list_pending_interactions')).toHaveLength(1);
    expect(asks()).toEqual(['undecided: AskUserQuestion\nColor? → (未答)', 'settled: AskUserQuestion\nSize? → M']);
    reply();
    await flush();
    expect(asks()).toEqual(want);
    expect(ids(convOf(T))).toEqual(cards);
  });
});

// The user's interrupt while a prompt waits: whichever agent closes the card first (some close
// it as lapsed, others only end the turn), the live chat says only that the turn was interrupted.
describe('a prompt the user interrupted', () => {
  const T = 8103;
  beforeEach(() => {
    new FakeBridge().install();
    useChat.setState({ convs: {}, load: {} });
    patchView(taskViews, T, () => ({ ...emptyView(), runState: 'waiting' }));
  });
  afterEach(() => flushEvents());

  const notes = () => convOf(T).rows.flatMap((r) => (r.kind === 'note' ? [r.text] : []));

  it.each([
    { name: 'a question closed as lapsed', prompt: ask('q1'), closed: { behavior: 'cancel' }, stop: true, want: ['已被你中断'] },
    { name: 'a question closed as refused', prompt: ask('q1'), closed: { behavior: 'deny' }, stop: true, want: ['已被你中断'] },
    { name: 'a question the turn’s end took away', prompt: ask('q1'), closed: null, stop: true, want: ['已被你中断'] },
    // An answer given meanwhile (in another window) is still an answer.
    { name: 'a question answered meanwhile', prompt: ask('q1'), closed: { answers: { 'Color?': 'Red' } }, stop: true, want: ['已回答提问', '已被你中断'] },
    { name: 'a question that lapsed by itself', prompt: ask('q1'), closed: { behavior: 'cancel' }, stop: false, want: ['提问已失效'] },
    { name: 'a permission keeps its note', prompt: perm('p1'), closed: { behavior: 'deny' }, stop: true, want: ['已拒绝 Bash', '已被你中断'] },
  ])('$name', ({ prompt, closed, stop, want }) => {
    receiveEvent(T, prompt);
    flushEvents();
    expect(ids(convOf(T))).toEqual([prompt.request_id]);
    if (stop) markStopping(T);
    if (closed) receiveEvent(T, { kind: 'interaction_resolved', request_id: prompt.request_id, ...closed });
    receiveEvent(T, { kind: 'result', is_error: false });
    flushEvents();
    expect(ids(convOf(T))).toEqual([]);
    expect(notes()).toEqual(want);
    finishInterrupt(T);
  });
});
