// The task chat against the real backend with a fake `claude` that plays a scripted stream-JSON
// session: create a task from a draft, watch the streamed reply, answer a permission card, stop a
// turn, reload and read the history back (with a screenshot in test-results/screenshots); answer a
// question; the code changed since a message and an edit that rolls it back; fork; interrupt;
// following the end. One test renders a 5,000-event turn, live and reloaded, and prints how long
// that took. The last ones run the real Claude Code CLI against a loopback model: an allowed tool
// call, a question, a background command, and a stop while a permission card waits. Run against
// another build with TW_BACKEND=/path/to/tarnwheel.
import { test, expect, callFromPage, ready, openWorkspace, type Backend } from './fixtures';
import { SESSION, write, readUser, init, delta, assistant, toolResult, result, useFakeClaude, type Step } from './fakeClaude';
import type { Page } from '@playwright/test';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const REAL_CLAUDE = path.resolve(here, '../../tests/peers/node_modules/.bin/claude');
const FAKE_API = path.resolve(here, '../../tests/peers/fake_anthropic.py');

/** A draft in the workspace, and its first message, which creates the task. */
async function createTask(page: Page, workspace: string, message: string, permission = 'default') {
  // The sidebar's button splits the selected pane and selects the new draft beside it.
  await page.locator('.new-task').click();
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await draft.locator('label select').first().selectOption({ label: workspace });
  await draft.getByTestId('draft-permission').selectOption(permission);
  const input = draft.getByTestId('composer-input');
  await input.fill(message);
  await input.press('Enter');
  await expect(page.getByTestId('chat-view')).toBeVisible();
}

/** What Claude Code itself would have written for the first turn; the fake writes no transcript. */
function writeTranscript(home: string, cwd: string) {
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const lines = [
    { type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content: 'hello agent' } },
    { type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content: [{ type: 'text', text: 'Hello from the fake agent.' }, { type: 'tool_use', id: 'toolu_e1', name: 'Bash', input: { command: 'ls' } }] } },
    { type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_e1', content: 'a.txt\nb.txt' }] } },
    { type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content: [{ type: 'text', text: 'All **done**.' }] } },
  ];
  writeFileSync(path.join(dir, `${SESSION}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

test('create a task, stream a reply, answer a permission, stop a turn, reload and see the history', async ({ page, backend }) => {
  test.setTimeout(90_000);
  await ready(page);
  const bash = { command: 'ls' };
  await useFakeClaude(page, backend, [
    [
      readUser,
      init,
      delta('Hello '),
      { sleep_ms: 400 },
      delta('from the '),
      { sleep_ms: 400 },
      delta('fake agent.'),
      assistant([{ type: 'text', text: 'Hello from the fake agent.' }]),
      assistant([{ type: 'tool_use', id: 'toolu_e1', name: 'Bash', input: bash }]),
      write({ type: 'control_request', request_id: 'perm-1', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: bash } }),
      { read: 'control_response' },
      toolResult('toolu_e1', 'a.txt\nb.txt'),
      assistant([{ type: 'text', text: 'All **done**.' }]),
      write({ type: 'assistant', message: { content: [], usage: { input_tokens: 1200, cache_creation_input_tokens: 0, cache_read_input_tokens: 30000, output_tokens: 40 } }, parent_tool_use_id: null }),
      result,
      // The second turn never answers: the user stops it.
      readUser,
      { hang: true },
    ],
  ]);
  const wsDir = path.join(backend.root, 'projects', 'chat-e2e');
  await openWorkspace(page, wsDir);
  // The first task of a fresh backend has the id 1; its display events are recorded as they come.
  await page.evaluate(() => {
    const w = window as unknown as { __recorded: unknown[]; __tarnwheel: { subscribe: (n: string, h: (e: unknown) => void) => Promise<unknown> } };
    w.__recorded = [];
    return w.__tarnwheel.subscribe('event/1', (e) => w.__recorded.push(e)).then(() => undefined);
  });
  await createTask(page, 'chat-e2e', 'hello agent');

  const chat = page.getByTestId('chat-view');
  await expect(chat).toHaveAttribute('data-task-id', '1');
  await expect(chat.getByTestId('row-user').first()).toContainText('hello agent');
  // The reply grows while it streams, before the permission prompt arrives.
  await expect(chat.getByTestId('row-assistant').first()).toContainText('Hello');
  await expect(chat.getByTestId('row-assistant').first()).toContainText('Hello from the fake agent.');

  const card = chat.getByTestId('permission-card');
  await expect(card).toBeVisible();
  await expect(card).toContainText('权限请求');
  await expect(card).toContainText('ls');
  await card.getByTestId('perm-allow').click();
  await expect(card).toHaveCount(0);
  await expect(chat.getByTestId('row-note').filter({ hasText: '已允许 Bash' })).toBeVisible();
  await expect(chat.getByTestId('row-tool').first()).toHaveClass(/status-done/);
  await expect(chat.locator('.row-assistant strong').filter({ hasText: 'done' })).toBeVisible();
  await expect(chat.getByTestId('send')).toBeVisible();
  await expect(chat.getByTestId('turn-footer')).toBeVisible();
  // The context in use after the turn: 1,200 + 30,000 + 40 tokens of a 200K window.
  await expect(chat.getByTestId('usage-badge')).toContainText('31.2k');
  await expect(chat.getByTestId('setting-permission')).toHaveValue('default');

  const shots = path.resolve(here, '../test-results/screenshots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'chat-conversation.png') });
  // The turn's events as the program sent them; src/features/chat/fixtures/claude-turn.recorded.json
  // is such a recording, which the reducer's tests replay.
  const recorded = await page.evaluate(() => (window as unknown as { __recorded: unknown[] }).__recorded);
  expect(recorded.length).toBeGreaterThan(5);
  writeFileSync(path.join(shots, '..', 'claude-turn.recorded.json'), JSON.stringify(recorded, null, 1) + '\n');

  // Claude Code keeps its transcript; the fake does not, so the test writes what it would have.
  writeTranscript(backend.env.HOME!, wsDir);

  // A turn that produced nothing yet is stopped and its message comes back into the composer.
  const input = chat.getByTestId('composer-input');
  await input.fill('keep going');
  await input.press('Enter');
  await expect(chat.getByTestId('stop')).toBeVisible();
  await chat.getByTestId('stop').click();
  await expect(chat.getByTestId('send')).toBeVisible();
  await expect(input).toHaveValue('keep going');
  await expect(chat.getByTestId('row-user')).toHaveCount(1);

  // A setting changed in the bar is the task's own from then on.
  await chat.getByTestId('setting-permission').selectOption('acceptEdits');
  await expect(chat.getByTestId('setting-permission')).toHaveValue('acceptEdits');

  await page.reload();
  await ready(page);
  const again = page.getByTestId('chat-view');
  await expect(again).toBeVisible();
  await expect(again.getByTestId('row-user').first()).toContainText('hello agent');
  await expect(again.getByTestId('row-assistant').last()).toContainText('All done.');
  await expect(again.getByTestId('row-tool')).toHaveCount(1);
  await expect(again.getByTestId('setting-permission')).toHaveValue('acceptEdits');
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});

test('answer the agent’s question on its card', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  const questions = [{ question: 'Color?', header: 'Pick one', multiSelect: false, options: [{ label: 'Red', description: 'warm' }, { label: 'Blue' }] }];
  await useFakeClaude(page, backend, [
    [
      readUser,
      init,
      write({ type: 'control_request', request_id: 'q-1', request: { subtype: 'can_use_tool', tool_name: 'AskUserQuestion', input: { questions } } }),
      { read: 'control_response' },
      assistant([{ type: 'text', text: 'You chose red.' }]),
      result,
    ],
  ]);
  await openWorkspace(page, path.join(backend.root, 'projects', 'chat-ask'));
  await createTask(page, 'chat-ask', 'ask me');
  const chat = page.getByTestId('chat-view');
  const card = chat.getByTestId('question-card');
  await expect(card).toContainText('需要你回答');
  await expect(card).toContainText('Color?');
  await expect(card.getByTestId('question-submit')).toBeDisabled();
  await card.getByText('Red').click();
  await card.getByTestId('question-submit').click();
  await expect(card).toHaveCount(0);
  await expect(chat.getByTestId('row-note').filter({ hasText: '已回答提问' })).toBeVisible();
  await expect(chat.getByTestId('row-assistant')).toContainText('You chose red.');
  await expect(chat.getByTestId('send')).toBeVisible();
  const lines = readFileSync(path.join(backend.root, 'fake-log', 'stdin.jsonl'), 'utf8')
    .trim()
    .split('\n')
    .map((l) => JSON.parse(JSON.parse(l).line));
  const answer = lines.find((l) => l.type === 'control_response');
  expect(JSON.stringify(answer)).toContain('"answers":{"Color?":"Red"}');
});

test('the tour points at the task’s selectors and composer', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  await useFakeClaude(page, backend, [[readUser, init, assistant([{ type: 'text', text: 'Ready.' }]), result]]);
  await openWorkspace(page, path.join(backend.root, 'projects', 'chat-tour'));
  await createTask(page, 'chat-tour', 'hi');
  await expect(page.getByTestId('chat-view').getByTestId('row-assistant')).toContainText('Ready.');
  const cutout = page.locator('.tour-cutout');
  // Each step's card must cut out the element it talks about, not fall back to a centred card.
  const pointsAt = async (anchor: string) => {
    await expect(cutout).toHaveCount(1);
    // With several panes the card points at the selected pane's element.
    const inSelected = page.locator(`[data-testid="pane"].selected [data-tour="${anchor}"]`);
    const target0 = (await inSelected.count()) > 0 ? inSelected.first() : page.locator(`[data-tour="${anchor}"]`).first();
    const [hole, target] = await Promise.all([cutout.boundingBox(), target0.boundingBox()]);
    expect(target).not.toBeNull();
    expect(Math.abs(hole!.x + 6 - target!.x)).toBeLessThan(2);
    expect(Math.abs(hole!.y + 6 - target!.y)).toBeLessThan(2);
  };
  const go = (chapterIndex: number, stepIndex: number) =>
    page.evaluate(
      ([c, st]) => {
        const w = window as unknown as { __tarnwheel: { store: { setState: (s: unknown) => void } } };
        w.__tarnwheel.store.setState({ tourOpen: true, tourMode: 'single', tourPosition: { chapterIndex: c, stepIndex: st } });
      },
      [chapterIndex, stepIndex],
    );
  await go(0, 3);
  await pointsAt('cli-selector');
  await go(0, 4);
  await pointsAt('composer');
  await page.evaluate(() => (window as unknown as { __tarnwheel: { store: { getState: () => { goToChapter: (id: string) => void } } } }).__tarnwheel.store.getState().goToChapter('advanced'));
  await pointsAt('model-selector');
  await page.keyboard.press('ArrowRight');
  await pointsAt('effort-selector');
  await page.keyboard.press('ArrowRight');
  await pointsAt('permission-selector');
});

test('a user message shows the code changed since it; editing it can roll the code back', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  await useFakeClaude(page, backend, [
    [readUser, init, assistant([{ type: 'text', text: 'Looked at it.' }]), result],
    [readUser, write({ type: 'system', subtype: 'init', session_id: '7d3f3c1e-5a55-4c2b-9b1e-00000000e2e3' }), assistant([{ type: 'text', text: 'Fresh start.' }]), result],
  ]);
  const wsDir = path.join(backend.root, 'projects', 'chat-cp');
  mkdirSync(wsDir, { recursive: true });
  writeFileSync(path.join(wsDir, 'a.txt'), 'one\ntwo\n');
  const git = (...args: string[]) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@localhost', ...args], { cwd: wsDir, env: backend.env });
  git('init', '-q');
  git('add', '.');
  git('commit', '-q', '-m', 'start');
  await openWorkspace(page, wsDir);
  await createTask(page, 'chat-cp', 'change it');
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByTestId('row-assistant')).toContainText('Looked at it.');
  await expect(chat.getByTestId('send')).toBeVisible();
  // What the agent would have changed during its turn: an edit and a new file.
  writeFileSync(path.join(wsDir, 'a.txt'), 'one\nTWO\n');
  writeFileSync(path.join(wsDir, 'made.txt'), 'made since\n');
  // The backend answers what a restore would change: the new file would go.
  const wire = await callFromPage(page, 'code_checkpoint_diff_files', {taskId: 1, userOrdinal: 0});
  expect((wire.ok as {
           path: string;
           status: string
         }[]).map((f) => `${f.status} ${f.path}`))
      .toEqual(['M a.txt', 'D made.txt']);

  // Under the message the same files read as changed since it: the new file was added.
  const user = chat.getByTestId('row-user').first();
  await user.hover();
  await user.getByRole('button', { name: '此后的代码变更' }).click();
  const files = chat.getByTestId('checkpoint-files');
  await expect(files.locator('li')).toHaveText(['已修改 a.txt +1 -1', '新增 made.txt +1 -0']);
  await files.getByRole('button').filter({ hasText: 'a.txt' }).click();
  await expect(files.locator('pre.diff .diff-del').filter({ hasText: 'two' }).first()).toBeVisible();
  await expect(files.locator('pre.diff .diff-add').filter({ hasText: 'TWO' }).first()).toBeVisible();
  await files.getByRole('button').filter({hasText: 'made.txt'}).click();
  await expect(files.locator('pre.diff .diff-add')).toHaveText(['+made since']);
  await expect(files.locator('pre.diff .diff-del')).toHaveCount(0);

  // Edit the message with the code rolled back to how it was when the message was sent.
  await user.hover();
  await user.getByTestId('edit-user').click();
  const panel = chat.getByTestId('edit-panel');
  const box = panel.getByRole('checkbox', { name: '同时回滚代码' });
  await expect(box).toBeEnabled();
  await box.click();
  const dialog = page.getByRole('alertdialog', { name: '同时回滚代码？' });
  await dialog.getByRole('button', { name: '确认回滚' }).click();
  await expect(box).toBeChecked();
  // The box lists what the rollback will do to each file.
  await expect(panel.getByTestId('rollback-files').locator('li')).toHaveText([
    '还原 a.txt', '删除 made.txt'
  ]);
  await panel.getByTestId('composer-input').fill('change it differently');
  await panel.getByTestId('composer-input').press('Enter');
  await expect(chat.getByTestId('row-user')).toContainText('change it differently');
  await expect(chat.getByTestId('row-assistant')).toContainText('Fresh start.');
  expect(readFileSync(path.join(wsDir, 'a.txt'), 'utf8')).toBe('one\ntwo\n');
  expect(existsSync(path.join(wsDir, 'made.txt'))).toBe(false);
});

test('a message whose code checkpoint could not be taken says why, and its edit has nothing to roll back to', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  await useFakeClaude(page, backend, [[readUser, init, assistant([{ type: 'text', text: 'Looked at it.' }]), result]]);
  // The checkpoint store of the first task (id 1) cannot be made: a file holds its folder's place.
  const checkpoints = path.join(backend.env.XDG_DATA_HOME!, 'com.tarnwheel.desktop', 'checkpoints');
  mkdirSync(checkpoints, { recursive: true });
  writeFileSync(path.join(checkpoints, '1'), 'in the way\n');
  const wsDir = path.join(backend.root, 'projects', 'chat-cp-failed');
  mkdirSync(wsDir, { recursive: true });
  writeFileSync(path.join(wsDir, 'a.txt'), 'one\n');
  await openWorkspace(page, wsDir);
  await createTask(page, 'chat-cp-failed', 'change it');
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByTestId('row-assistant')).toContainText('Looked at it.');
  await expect(chat.getByTestId('send')).toBeVisible();

  const user = chat.getByTestId('row-user').first();
  await expect(user.getByTestId('checkpoint-failed')).toContainText('此消息的代码快照未能保存：');
  await user.hover();
  await expect(user.getByRole('button', { name: '此后的代码变更' })).toHaveCount(0);
  await user.getByTestId('edit-user').click();
  const panel = chat.getByTestId('edit-panel');
  await expect(panel.getByTestId('edit-no-checkpoint')).toContainText('没有可回滚的代码：此消息的代码快照未能保存（');
  await expect(panel.getByRole('checkbox', { name: '同时回滚代码' })).toBeDisabled();
  // The backend answers the same for the message's comparison.
  const answer = await callFromPage(page, 'code_checkpoint_diff_files', { taskId: 1, userOrdinal: 0 });
  expect(answer.err).toBe('not found: no code checkpoint for ordinal 0');
});

test('fork a finished turn to a new task, then edit the first message and resend it', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  await useFakeClaude(page, backend, [
    [readUser, init, assistant([{ type: 'text', text: 'First answer.' }]), result],
    // The edit starts the agent afresh: the first message is the one edited.
    [readUser, write({ type: 'system', subtype: 'init', session_id: '7d3f3c1e-5a55-4c2b-9b1e-00000000e2e2' }), assistant([{ type: 'text', text: 'Answer to the edit.' }]), result],
  ]);
  const wsDir = path.join(backend.root, 'projects', 'chat-fork');
  await openWorkspace(page, wsDir);
  await createTask(page, 'chat-fork', 'hello agent');
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByTestId('row-assistant')).toContainText('First answer.');
  await expect(chat.getByTestId('send')).toBeVisible();
  writeTranscript(backend.env.HOME!, wsDir);

  // Fork: a new task with the source's title and "（分叉）" opens in the pane.
  await chat.getByTestId('fork').click();
  await expect(page.getByTestId('toast').filter({ hasText: '已分叉到新会话' })).toBeVisible();
  await expect(page.getByTestId('pane-title').filter({ hasText: 'hello agent（分叉）' })).toBeVisible();
  const forked = page.getByTestId('chat-view');
  await expect(forked.getByTestId('row-user').first()).toContainText('hello agent');
  await expect(forked.getByTestId('row-assistant').last()).toContainText('All done.');

  // Edit the forked task's first message and send it again.
  await forked.getByTestId('row-user').first().hover();
  await forked.getByTestId('edit-user').click();
  const editor = forked.getByTestId('edit-panel').getByTestId('composer-input');
  await expect(editor).toHaveValue('hello agent');
  await editor.fill('hello again, edited');
  await editor.press('Enter');
  await expect(forked.getByTestId('edit-panel')).toHaveCount(0);
  await expect(forked.getByTestId('row-user')).toHaveCount(1);
  await expect(forked.getByTestId('row-user')).toContainText('hello again, edited');
  await expect(forked.getByTestId('row-assistant')).toContainText('Answer to the edit.');
  await expect(forked.getByTestId('send')).toBeVisible();
  const sent = readFileSync(path.join(backend.root, 'fake-log', 'stdin.jsonl'), 'utf8')
    .trim()
    .split('\n')
    .map((l) => JSON.parse(JSON.parse(l).line));
  expect(JSON.stringify(sent[sent.length - 1].message)).toContain('hello again, edited');
});

test('stopping a turn that has produced output interrupts it and keeps the agent', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  await useFakeClaude(page, backend, [
    [
      readUser,
      init,
      delta('Working on it'),
      assistant([{ type: 'text', text: 'Working on it' }]),
      // The interrupt request; the agent confirms it and ends the turn.
      { read: 'any' },
      write({ type: 'control_response', response: { subtype: 'success', request_id: 'int' } }),
      write({ type: 'result', subtype: 'error_during_execution', is_error: true }),
      // The same process answers the next message.
      readUser,
      assistant([{ type: 'text', text: 'Second answer.' }]),
      result,
    ],
  ]);
  await openWorkspace(page, path.join(backend.root, 'projects', 'chat-int'));
  await createTask(page, 'chat-int', 'start working');
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByTestId('row-assistant').first()).toContainText('Working on it');
  await chat.getByTestId('stop').click();
  await expect(chat.getByTestId('send')).toBeVisible();
  // The message stays: an interrupted turn keeps what it produced.
  await expect(chat.getByTestId('row-user')).toHaveCount(1);
  await expect(chat.getByTestId('row-assistant').first()).toContainText('Working on it');
  const lines = readFileSync(path.join(backend.root, 'fake-log', 'stdin.jsonl'), 'utf8')
    .trim()
    .split('\n')
    .map((l) => JSON.parse(JSON.parse(l).line));
  expect(lines.map((l) => l.type)).toEqual(['user', 'control_request']);
  expect(lines[1].request).toEqual({ subtype: 'interrupt' });

  const input = chat.getByTestId('composer-input');
  await input.fill('and now?');
  await input.press('Enter');
  await expect(chat.getByTestId('row-assistant').last()).toContainText('Second answer.');
  await expect(chat.getByTestId('send')).toBeVisible();
  const starts = readFileSync(path.join(backend.root, 'fake-log', 'starts.jsonl'), 'utf8').trim().split('\n');
  expect(starts).toHaveLength(1);
});

test('the view follows the streamed end, and stays put while the user reads further up', async ({ page, backend }) => {
  test.setTimeout(90_000);
  await ready(page);
  const steps: Step[] = [readUser, init];
  for (let i = 0; i < 400; i++) {
    steps.push(delta(`Line ${i} of the answer.`), assistant([{ type: 'text', text: `Line ${i} of the answer.` }]));
    steps.push(assistant([{ type: 'tool_use', id: `toolu_${i}`, name: 'Read', input: { file_path: `/w/f-${i}.ts` } }]));
    steps.push(toolResult(`toolu_${i}`, 'ok'), { sleep_ms: 10 });
  }
  steps.push(assistant([{ type: 'text', text: 'FINAL-MARKER' }]), result);
  await useFakeClaude(page, backend, [steps]);
  await openWorkspace(page, path.join(backend.root, 'projects', 'chat-follow'));
  await createTask(page, 'chat-follow', 'go');
  const chat = page.getByTestId('chat-view');
  const scroller = chat.getByTestId('conversation');

  // While following, the newest row is on screen. Only the rows near the end are mounted, so
  // any line from the 120th on shows the turn is well under way, however fast it is drawn.
  await expect(chat.getByText(/^Line (1[2-9]\d|[23]\d\d) of the answer\.$/).first()).toBeAttached({ timeout: 30_000 });
  await expect(chat.locator('.row-wrap').last()).toBeInViewport();
  await expect(chat.getByTestId('to-end')).toHaveCount(0);

  // The user scrolls up a few screens and notes the row at the top of the view.
  const before = await scroller.evaluate((el) => {
    el.scrollTop = Math.max(200, el.scrollTop - 3 * el.clientHeight);
    el.dispatchEvent(new Event('scroll'));
    const box = el.getBoundingClientRect();
    const row = document.elementFromPoint(box.left + 40, box.top + 60)?.closest('.row-wrap') as HTMLElement | null;
    row?.setAttribute('data-read', 'yes');
    return { top: row ? row.getBoundingClientRect().top : NaN, text: row?.textContent ?? '' };
  });
  expect(before.text).not.toBe('');
  await expect(chat.getByTestId('to-end')).toBeVisible();

  // The rest of the turn arrives below; the row being read has not moved.
  await expect(chat.getByText('FINAL-MARKER')).toBeAttached({ timeout: 60_000 });
  await expect(chat.getByTestId('send')).toBeVisible();
  const read = chat.locator('.row-wrap[data-read="yes"]');
  await expect(read).toHaveText(before.text);
  const after = await read.evaluate((el) => el.getBoundingClientRect().top);
  expect(Math.abs(after - before.top)).toBeLessThan(2);
  await expect(chat.getByText('FINAL-MARKER')).not.toBeInViewport();

  // The button brings the user back to the end, which is followed again.
  await chat.getByTestId('to-end').click();
  await expect(chat.getByText('FINAL-MARKER')).toBeInViewport();
  await expect(chat.getByTestId('to-end')).toHaveCount(0);
});

/** Counts the page's long tasks (main-thread work over 50 ms), the measure of jank. */
function countLongTasks(): void {
  const w = window as unknown as { __longTasks: number[] };
  w.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.__longTasks.push(e.duration);
  }).observe({ type: 'longtask' });
}

async function watchLongTasks(page: Page): Promise<void> {
  await page.evaluate(countLongTasks);
}

async function longTasks(page: Page): Promise<{ count: number; total: number; max: number }> {
  const d = await page.evaluate(() => (window as unknown as { __longTasks?: number[] }).__longTasks ?? []);
  return { count: d.length, total: Math.round(d.reduce((a, b) => a + b, 0)), max: Math.round(Math.max(0, ...d)) };
}

/** One frame after a scroll to the top of the conversation (earlier rows mount there). */
async function scrollToTopFrame(page: Page): Promise<number> {
  return page.evaluate(
    () =>
      new Promise<number>((resolve) => {
        const el = document.querySelector('[data-testid="chat-view"] [data-testid="conversation"]') as HTMLElement;
        const t = performance.now();
        el.scrollTop = 0;
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t)));
      }),
  );
}

const ROUNDS = 1000;

/** The transcript Claude Code would keep of the benchmark's turn: the same 5,000 items. */
function writeBenchTranscript(home: string, cwd: string) {
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const line = (type: string, content: unknown) => JSON.stringify({ type, promptId: 'p1', sessionId: SESSION, message: { role: type, content } });
  const out = [line('user', 'go')];
  for (let i = 0; i < ROUNDS; i++) {
    out.push(line('assistant', [{ type: 'text', text: `Step ${i}: working. ` }]));
    out.push(line('assistant', [{ type: 'tool_use', id: `toolu_${i}`, name: 'Read', input: { file_path: `/w/file-${i}.ts` } }]));
    out.push(line('user', [{ type: 'tool_result', tool_use_id: `toolu_${i}`, content: `line 1 of file ${i}\nline 2` }]));
    out.push(line('assistant', [{ type: 'thinking', thinking: `thought ${i}` }]));
    out.push(line('assistant', [{ type: 'text', text: `More of step ${i}.` }]));
  }
  out.push(line('assistant', [{ type: 'text', text: 'FINAL-MARKER' }]));
  writeFileSync(path.join(dir, `${SESSION}.jsonl`), out.join('\n') + '\n');
}

test('a 5,000-event turn renders and the view stays responsive', async ({ page, backend }) => {
  test.setTimeout(180_000);
  await ready(page);
  const steps: Step[] = [readUser, init];
  // 1,000 rounds of five display events: two streamed text fragments, a tool call, its result and
  // a streamed thinking fragment. The finished text message that follows the fragments, as Claude
  // Code writes it, is not shown again, so the turn's last text is not taken for a streamed one.
  for (let i = 0; i < ROUNDS; i++) {
    steps.push(delta(`Step ${i}: `), delta('working. '), assistant([{ type: 'text', text: `Step ${i}: working. ` }]));
    steps.push(assistant([{ type: 'tool_use', id: `toolu_${i}`, name: 'Read', input: { file_path: `/w/file-${i}.ts` } }]));
    steps.push(toolResult(`toolu_${i}`, `line 1 of file ${i}\nline 2`));
    steps.push(write({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'thinking_delta', thinking: `thought ${i}` } } }));
  }
  steps.push(assistant([{ type: 'text', text: 'FINAL-MARKER' }]), result);
  await useFakeClaude(page, backend, [steps]);
  const wsDir = path.join(backend.root, 'projects', 'chat-bench');
  await openWorkspace(page, wsDir);

  // Live: the whole turn streams in; the time includes the fake agent writing it.
  await watchLongTasks(page);
  const started = Date.now();
  await createTask(page, 'chat-bench', 'go');
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByText('FINAL-MARKER')).toBeVisible({ timeout: 120_000 });
  await expect(chat.getByTestId('send')).toBeVisible();
  const streamed = Date.now() - started;
  const streamJank = await longTasks(page);
  // The last round's rows are on screen, in order, below the earlier ones.
  await expect(chat.getByTestId('row-tool').last()).toContainText(`/w/file-${ROUNDS - 1}.ts`);
  await expect(chat.getByTestId('row-tool').last()).toHaveClass(/status-done/);

  // Responsiveness after the whole turn: typing and scrolling to the top.
  const input = chat.getByTestId('composer-input');
  const t0 = Date.now();
  await input.fill('still responsive');
  await expect(input).toHaveValue('still responsive');
  const typing = Date.now() - t0;
  const liveScroll = await scrollToTopFrame(page);
  const liveRows = await chat.locator('.row-wrap').count();

  // Reloaded: the same conversation comes back from a 5,000-item transcript in one piece.
  writeBenchTranscript(backend.env.HOME!, wsDir);
  // Counted from the page's first script on, so the load itself is included.
  await page.addInitScript(countLongTasks);
  const r0 = Date.now();
  await page.reload();
  const again = page.getByTestId('chat-view');
  await expect(again.getByText('FINAL-MARKER')).toBeVisible({ timeout: 60_000 });
  const reloaded = Date.now() - r0;
  const reloadJank = await longTasks(page);
  await expect(again.getByText(`More of step ${ROUNDS - 1}.`)).toBeVisible();
  const reloadScroll = await scrollToTopFrame(page);
  const reloadRows = await again.locator('.row-wrap').count();

  const jank = (j: { count: number; total: number; max: number }) => `${j.count} long tasks, ${j.total} ms blocked, longest ${j.max} ms`;
  const report = [
    `[chat bench] 5,000-event turn streamed and rendered in ${streamed} ms (${jank(streamJank)}); typing ${typing} ms; scroll to top ${liveScroll.toFixed(1)} ms with ${liveRows} rows mounted`,
    `[chat bench] 5,000-entry history rendered after reload in ${reloaded} ms (${jank(reloadJank)}); scroll to top ${reloadScroll.toFixed(1)} ms with ${reloadRows} rows mounted`,
  ];
  for (const l of report) console.log(l);
  test.info().annotations.push({ type: 'bench', description: report.join('\n') });
  expect(typing).toBeLessThan(2000);
  // A conversation this long mounts only a window of its rows.
  expect(reloadRows).toBeLessThan(1000);
});

/** The loopback model the real CLI talks to, and every request the CLI made of it. */
interface FakeModel {
  calls(): Array<Record<string, unknown> & { refused?: string; tool_result_text?: string; last_user?: string }>;
}

/**
 * Runs `body` with the backend pointed at the real Claude Code CLI and the CLI pointed at a
 * loopback fake of its model API, which lives as long as its standard input stays open.
 */
async function withRealClaude(page: Page, backend: Backend, body: (model: FakeModel) => Promise<void>, apiEnv: Record<string, string> = {}, cliEnv: Array<{ key: string; value: string }> = []): Promise<void> {
  const log = path.join(backend.root, 'api.log');
  const api = spawn('python3', [FAKE_API, log], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...apiEnv } });
  try {
    const port = await new Promise<number>((resolve, reject) => {
      let out = '';
      api.stdout!.on('data', (d: Buffer) => {
        out += d.toString();
        const m = /^PORT (\d+)\n/.exec(out);
        if (m) resolve(Number(m[1]));
      });
      api.on('exit', (code) => reject(new Error(`fake model exited with ${code}`)));
    });
    expect(await callFromPage(page, 'set_cli_path', { kind: 'claude', value: REAL_CLAUDE })).toEqual({ ok: null });
    const defaults = [
      { key: 'ANTHROPIC_BASE_URL', value: `http://127.0.0.1:${port}` },
      { key: 'ANTHROPIC_API_KEY', value: 'sk-tarnwheel-test' },
      { key: 'CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC', value: '1' },
      { key: 'DISABLE_TELEMETRY', value: '1' },
      { key: 'DISABLE_AUTOUPDATER', value: '1' },
      { key: 'IS_SANDBOX', value: '1' },
    ];
    // A test's own value replaces the default; an empty one leaves the variable out.
    const list = [...defaults.filter((d) => !cliEnv.some((c) => c.key === d.key)), ...cliEnv.filter((c) => c.value !== '')];
    const env = await callFromPage(page, 'set_env_vars', { list });
    expect(env.err).toBeUndefined();
    const calls = () =>
      existsSync(log)
        ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l))
        : [];
    await body({ calls });
    // Everything the CLI asked for went to the loopback model.
    expect(calls().filter((c) => c.refused)).toEqual([]);
  } finally {
    api.stdin!.end();
    api.kill();
  }
}

test('the real Claude Code CLI against a loopback model: a reply, an allowed tool call, and the history after a reload', async ({ page, backend }) => {
  test.skip(!existsSync(REAL_CLAUDE), 'tests/peers/node_modules is missing (scripts/setup installs it)');
  test.setTimeout(120_000);
  await ready(page);
  await withRealClaude(page, backend, async (model) => {
    const wsDir = path.join(backend.root, 'projects', 'real-claude');
    await openWorkspace(page, wsDir);
    await createTask(page, 'real-claude', 'say hello');
    const chat = page.getByTestId('chat-view');
    await expect(chat.getByTestId('row-assistant').first()).toContainText('Hello from the fake model.', { timeout: 60_000 });
    await expect(chat.getByTestId('send')).toBeVisible();

    // A command that changes files asks first in the default mode; allowed, it runs for real.
    const input = chat.getByTestId('composer-input');
    await input.fill('RUN_TOOL now');
    await input.press('Enter');
    const card = chat.getByTestId('permission-card');
    await expect(card).toBeVisible({ timeout: 60_000 });
    await expect(card).toContainText('tw-tool-ok');
    await card.getByTestId('perm-allow').click();
    await expect(chat.getByTestId('row-tool').first()).toHaveClass(/status-done/, { timeout: 60_000 });
    await expect(chat.getByTestId('row-assistant').last()).toContainText('Tool finished.', { timeout: 60_000 });
    await expect(chat.getByTestId('send')).toBeVisible();
    expect(existsSync(path.join(wsDir, 'tw-tool-marker'))).toBe(true);

    // The history comes back from the CLI's own transcript.
    await page.reload();
    await ready(page);
    const again = page.getByTestId('chat-view');
    await expect(again.getByTestId('row-user')).toHaveCount(2);
    await expect(again.getByTestId('row-user').last()).toContainText('RUN_TOOL now');
    await expect(again.getByTestId('row-tool')).toHaveCount(1);
    await expect(again.getByTestId('row-assistant').last()).toContainText('Tool finished.');
    await expect(page.locator('#global-error-bar')).toHaveCount(0);
    expect(model.calls().some((c) => c.tool_result_text?.includes('tw-tool-ok'))).toBe(true);
  });
});

test('the real Claude Code CLI asks a question; the answer on its card reaches the model', async ({ page, backend }) => {
  test.skip(!existsSync(REAL_CLAUDE), 'tests/peers/node_modules is missing (scripts/setup installs it)');
  test.setTimeout(120_000);
  await ready(page);
  await withRealClaude(page, backend, async (model) => {
    await openWorkspace(page, path.join(backend.root, 'projects', 'real-ask'));
    await createTask(page, 'real-ask', 'ASK_USER please');
    const chat = page.getByTestId('chat-view');
    const card = chat.getByTestId('question-card');
    await expect(card).toContainText('Which colour?', { timeout: 60_000 });
    await card.getByText('Blue').click();
    await card.getByTestId('question-submit').click();
    await expect(card).toHaveCount(0);
    await expect(chat.getByTestId('row-note').filter({ hasText: '已回答提问' })).toBeVisible();
    await expect(chat.getByTestId('row-assistant').last()).toContainText('Tool finished.', { timeout: 60_000 });
    await expect(chat.getByTestId('send')).toBeVisible();
    const answered = model.calls().filter((c) => c.tool_result);
    expect(answered).toHaveLength(1);
    expect(answered[0]!.tool_result_text).toContain('"Which colour?"="Blue"');

    // The question and its answer come back from the transcript, without a card.
    await page.reload();
    await ready(page);
    const again = page.getByTestId('chat-view');
    await expect(again.getByTestId('row-assistant').last()).toContainText('Tool finished.');
    await expect(again).toContainText('Blue');
    await expect(again.getByTestId('question-card')).toHaveCount(0);
    // Headed as the live chat's note was, from what the real CLI wrote.
    await expect(again.getByTestId('row-ask-outcome')).toHaveText(['已回答提问']);
    await expect(again.locator('.row-ask pre')).toHaveText(['AskUserQuestion\nWhich colour? → Blue']);
  });
});

test('the real Claude Code CLI runs a command in the background and answers again when it ends', async ({ page, backend }) => {
  test.skip(!existsSync(REAL_CLAUDE), 'tests/peers/node_modules is missing (scripts/setup installs it)');
  test.setTimeout(120_000);
  await ready(page);
  await withRealClaude(page, backend, async (model) => {
    await openWorkspace(page, path.join(backend.root, 'projects', 'real-bg'));
    // What the window is told about the command, from a page that listens from its start.
    const bgRecords: Array<Record<string, unknown>> = [];
    page.on('websocket', (ws) =>
      ws.on('framereceived', (f) => {
        if (typeof f.payload !== 'string') return;
        const msg = JSON.parse(f.payload);
        if (msg.event === 'bgtask/changed') bgRecords.push(msg.payload);
      }),
    );
    await page.reload();
    await ready(page);
    await createTask(page, 'real-bg', 'RUN_BG please', 'bypassPermissions');
    const chat = page.getByTestId('chat-view');
    // The call itself finishes at once; the command goes on in the background.
    await expect(chat.getByTestId('row-tool')).toHaveCount(1, { timeout: 60_000 });
    await expect(chat.getByTestId('row-tool')).toHaveClass(/status-done/, { timeout: 60_000 });
    await expect(chat.getByTestId('row-tool')).toContainText('sleep 1; echo tw-bg-done');
    // When it ends, the CLI tells the model and the model answers in a turn of its own: a
    // message of its own, not text glued onto the turn before.
    await expect.poll(() => model.calls().some((c) => String(c.last_user).includes('background')), { timeout: 30_000 }).toBe(true);
    const replies = chat.getByTestId('row-assistant');
    await expect(replies).toHaveCount(2, { timeout: 30_000 });
    await expect(replies.nth(0)).toHaveText('Tool finished.');
    await expect(replies.nth(1)).toHaveText('Tool finished.');
    await expect(chat.getByTestId('send')).toBeVisible();
    await expect(page.locator('.task-row .status-dot')).toHaveClass(/status-success/);

    expect(bgRecords[0]).toMatchObject({ status: 'running', class: 'service', port: 5173, description: 'npm run dev --port 5173' });
    expect(bgRecords.at(-1)).toMatchObject({ status: 'completed', summary: expect.stringContaining('completed (exit code 0)') });
    expect(new Set(bgRecords.map((r) => r.bgTaskId)).size).toBe(1);
    // The live rows are the rows the transcript gives back.
    await page.reload();
    await ready(page);
    const again = page.getByTestId('chat-view').getByTestId('row-assistant');
    await expect(again).toHaveCount(2);
    await expect(again.nth(1)).toHaveText('Tool finished.');
    await expect(page.getByTestId('chat-view').getByTestId('row-user')).toHaveCount(1);
  });
});

test('stopping a real Claude Code turn while its permission card is open ends the turn; the next message works', async ({ page, backend }) => {
  test.skip(!existsSync(REAL_CLAUDE), 'tests/peers/node_modules is missing (scripts/setup installs it)');
  test.setTimeout(120_000);
  await ready(page);
  await withRealClaude(page, backend, async (model) => {
    const wsDir = path.join(backend.root, 'projects', 'real-stop');
    await openWorkspace(page, wsDir);
    await createTask(page, 'real-stop', 'RUN_TOOL now');
    const chat = page.getByTestId('chat-view');
    const card = chat.getByTestId('permission-card');
    await expect(card).toBeVisible({ timeout: 60_000 });
    await chat.getByTestId('stop').click();
    await expect(card).toHaveCount(0, { timeout: 20_000 });
    await expect(chat.getByTestId('send')).toBeVisible({ timeout: 20_000 });
    await expect(chat.getByTestId('row-tool')).toHaveClass(/status-error/);
    await expect(page.locator('.task-row .status-dot')).toHaveClass(/status-idle/);
    expect(existsSync(path.join(wsDir, 'tw-tool-marker'))).toBe(false);

    // The same agent takes the next message, and the model hears that the call was refused.
    const input = chat.getByTestId('composer-input');
    await input.fill('say hello');
    await input.press('Enter');
    await expect(chat.getByTestId('row-user')).toHaveCount(2);
    await expect(chat.getByTestId('row-assistant')).toHaveCount(2, { timeout: 60_000 });
    await expect(chat.getByTestId('send')).toBeVisible({ timeout: 60_000 });
    await expect(card).toHaveCount(0);
    await expect(page.locator('.task-row .status-dot')).toHaveClass(/status-success/);
    const last = model.calls().at(-1)!;
    expect(last.last_user).toContain('say hello');
    expect(last.tool_result_text).toContain('rejected');
    expect(existsSync(path.join(wsDir, 'tw-tool-marker'))).toBe(false);

    // The transcript tells the same story after a reload.
    await page.reload();
    await ready(page);
    const again = page.getByTestId('chat-view');
    await expect(again.getByTestId('row-user')).toHaveCount(2);
    await expect(again.getByTestId('row-tool')).toHaveClass(/status-error/);
    await expect(again.getByTestId('row-note').filter({ hasText: '已被你中断' })).toBeVisible();
    await expect(again.getByTestId('row-assistant')).toHaveCount(2);
    await expect(again.getByTestId('permission-card')).toHaveCount(0);
  });
});

test('stopping a real Claude Code turn while its question waits leaves only the note that the turn was interrupted, live and after a reload', async ({ page, backend }) => {
  test.skip(!existsSync(REAL_CLAUDE), 'tests/peers/node_modules is missing (scripts/setup installs it)');
  test.setTimeout(120_000);
  await ready(page);
  await withRealClaude(page, backend, async () => {
    await openWorkspace(page, path.join(backend.root, 'projects', 'real-ask-stop'));
    await createTask(page, 'real-ask-stop', 'ASK_USER please');
    const chat = page.getByTestId('chat-view');
    const card = chat.getByTestId('question-card');
    await expect(card).toContainText('Which colour?', { timeout: 60_000 });
    await chat.getByTestId('stop').click();
    await expect(card).toHaveCount(0, { timeout: 20_000 });
    await expect(chat.getByTestId('send')).toBeVisible({ timeout: 20_000 });
    await expect(chat.getByTestId('row-note')).toHaveText(['已被你中断']);

    // What the CLI wrote for the cut question reads as the live chat showed it.
    await page.reload();
    await ready(page);
    const again = page.getByTestId('chat-view');
    await expect(again.getByTestId('row-user')).toHaveCount(1);
    await expect(again.getByTestId('row-note')).toHaveText(['已被你中断']);
    await expect(again.getByTestId('row-ask')).toHaveCount(0);
    await expect(again.getByTestId('question-card')).toHaveCount(0);
    await expect(again).not.toContainText('提问已失效');
  });
});

const SHOTS = path.resolve(here, '../test-results/screenshots');

interface FailingTurn {
  /** The workspace folder's name, below the backend's projects. */
  project: string;
  message: string;
  /** The fake model's environment (FAKE_API_KEY makes it refuse every other key). */
  apiEnv?: Record<string, string>;
  cliEnv?: Array<{ key: string; value: string }>;
}

/** A new real Claude Code task whose first message goes to the loopback model; `body` reads the chat. */
async function realClaudeTurn(page: Page, backend: Backend, turn: FailingTurn, body: (chat: ReturnType<Page['getByTestId']>, model: FakeModel) => Promise<void>) {
  test.skip(!existsSync(REAL_CLAUDE), 'tests/peers/node_modules is missing (scripts/setup installs it)');
  await ready(page);
  await withRealClaude(
    page,
    backend,
    async (model) => {
      await openWorkspace(page, path.join(backend.root, 'projects', turn.project));
      await createTask(page, turn.project, turn.message);
      await body(page.getByTestId('chat-view'), model);
    },
    turn.apiEnv,
    turn.cliEnv,
  );
}

async function shot(page: Page, name: string) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name) });
}

const REFUSING = { FAKE_API_KEY: 'sk-the-right-key' };
const TWO_RETRIES = [{ key: 'CLAUDE_CODE_MAX_RETRIES', value: '2' }];

test('the real Claude Code CLI against a key-refusing model: one counting retry note that points to the provider, then an error row', async ({ page, backend }) => {
  test.setTimeout(120_000);
  await realClaudeTurn(page, backend, { project: 'real-401', message: 'say hello', apiEnv: REFUSING, cliEnv: TWO_RETRIES }, async (chat) => {
    const retryNote = chat.getByTestId('row-note').filter({ hasText: '模型调用失败（401）' });
    await expect(retryNote).toContainText('供应商拒绝了密钥', { timeout: 60_000 });
    await expect(chat.getByTestId('working-elapsed')).toBeVisible();
    await expect(chat.getByTestId('send')).toBeVisible({ timeout: 60_000 });
    // One note for the turn, ended; the CLI's closing words are an error row, not a reply.
    await expect(retryNote).toHaveCount(1);
    await expect(retryNote).toContainText('已停止重试');
    await expect(chat.locator('.row-note.error').filter({ hasText: 'Invalid API key' })).toBeVisible();
    await expect(chat.getByTestId('row-assistant')).toHaveCount(0);
    await shot(page, 'claude-refused-key.png');
  });
});

test('stopping a real Claude Code turn while it retries a refused key ends the retry note and marks the turn stopped', async ({ page, backend }) => {
  test.setTimeout(120_000);
  await realClaudeTurn(page, backend, { project: 'real-401-stop', message: 'say hello', apiEnv: REFUSING }, async (chat) => {
    // Its own ten retries would take minutes; the user stops it at the second.
    const retryNote = chat.getByTestId('row-note').filter({ hasText: '模型调用失败（401）' });
    await expect(retryNote).toContainText('第 2/10 次重试', { timeout: 60_000 });
    await chat.getByTestId('stop').click();
    await expect(chat.getByTestId('send')).toBeVisible({ timeout: 30_000 });
    await expect(retryNote).toHaveCount(1);
    await expect(retryNote).toContainText('已停止重试');
    await expect(chat.getByTestId('row-note').filter({ hasText: '已被你中断' })).toHaveCount(1);
    // Nothing went back to the composer: the turn had shown its retries.
    await expect(chat.getByTestId('composer-input')).toHaveValue('');
    await shot(page, 'claude-refused-key-stopped.png');
  });
});

test('a real Claude Code turn whose model keeps failing counts its retries in one note and ends in an error row, not a reply', async ({ page, backend }) => {
  test.setTimeout(120_000);
  await realClaudeTurn(page, backend, { project: 'real-500', message: 'FAIL_500 now', cliEnv: TWO_RETRIES }, async (chat, model) => {
    const retryNote = chat.getByTestId('row-note').filter({ hasText: '模型调用失败（500）' });
    await expect(retryNote).toContainText('次重试', { timeout: 60_000 });
    await expect(chat.getByTestId('send')).toBeVisible({ timeout: 60_000 });
    await expect(retryNote).toHaveCount(1);
    await expect(retryNote).toContainText('第 2/2 次重试');
    await expect(retryNote).toContainText('已停止重试');
    await expect(chat.locator('.row-note.error').filter({ hasText: 'Internal server error' }).last()).toBeVisible();
    await expect(chat.getByTestId('row-assistant')).toHaveCount(0);
    // An outage is not a refused key: nothing sends the user to the key.
    await expect(chat.getByTestId('row-note').filter({ hasText: '供应商拒绝了密钥' })).toHaveCount(0);
    await shot(page, 'claude-outage.png');
    // The first call and its two retries all reached the failing model.
    expect(model.calls().filter((c) => c.stream).length).toBeGreaterThanOrEqual(3);
  });
});

test('a real Claude Code turn whose model stalls shows its elapsed time and, after 30 s, its silence', async ({ page, backend }) => {
  test.setTimeout(150_000);
  await realClaudeTurn(page, backend, { project: 'real-stall', message: 'HANG_TURN please' }, async (chat) => {
    await expect(chat.getByTestId('working-elapsed')).toBeVisible({ timeout: 30_000 });
    await expect(chat.getByTestId('working-silent')).toContainText('无响应', { timeout: 60_000 });
    await shot(page, 'claude-stalled-turn.png');
    await chat.getByTestId('stop').click();
    await expect(chat.getByTestId('working')).toHaveCount(0, { timeout: 30_000 });
  });
});

test('a real Claude Code CLI without any login says so as an error, with buttons to its providers page and its login', async ({ page, backend }) => {
  test.setTimeout(120_000);
  // No key at all, and the program's home holds no login.
  await realClaudeTurn(page, backend, { project: 'real-nologin', message: 'say hello', cliEnv: [{ key: 'ANTHROPIC_API_KEY', value: '' }] }, async (chat) => {
    await expect(chat.locator('.row-note.error').filter({ hasText: 'Not logged in' })).toBeVisible({ timeout: 60_000 });
    await expect(chat.getByTestId('row-assistant')).toHaveCount(0);
    const pointer = chat.getByTestId('row-note').filter({ hasText: '此 CLI 尚未登录' });
    await expect(pointer.getByTestId('login-start')).toHaveText('登录');
    await shot(page, 'claude-not-logged-in.png');
    // The page opens on Claude Code's own login row, with its login button.
    await pointer.getByTestId('login-open-providers').click();
    const providers = page.getByTestId('settings-page-modelProviders');
    await expect(providers.locator('[data-testid="provider-row"].active')).toHaveAttribute('data-provider', 'claude-oauth');
    await expect(providers.getByTestId('oauth-login')).toBeVisible();
    await shot(page, 'claude-login-row.png');
  });
});
