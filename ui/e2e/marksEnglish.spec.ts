// The English window against the real backend, read after a reload: the rows of the agent's
// questions that the history reader marks as unanswered or sent back to discuss, and a call the
// user denied (the fake `claude` gives back the answer it was sent, as Claude Code does), read
// in English, with what the agent asked and the user answered as they stand; a review diff cut
// at its size limit ends in an English notice. What the backend answers keeps its own words.
// A settled question is headed after a reload by the note the live chat showed for it.
// Screenshots of both go to test-results/screenshots.
import { test, expect, ready, openWorkspace, callFromPage, toEnglish } from './fixtures';
import { SESSION, readUser, init, assistant, write, result, useFakeClaude, claudeProjectDir } from './fakeClaude';
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
// Han characters, CJK punctuation and full-width forms.
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

async function createTask(page: Page, workspace: string, message: string) {
  await page.locator('.new-task').click();
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await draft.locator('label select').first().selectOption({ label: workspace });
  await draft.getByTestId('draft-permission').selectOption('default');
  await draft.getByTestId('composer-input').fill(message);
  await draft.getByTestId('composer-input').press('Enter');
  await expect(page.getByTestId('chat-view')).toBeVisible();
}

const ask = (id: string, questions: string[]) => ({ type: 'tool_use', id, name: 'AskUserQuestion', input: { questions: questions.map((question) => ({ question, header: 'q', options: [{ label: 'Red' }] })) } });
const answer = (id: string, content: string, isError = false) => ({ type: 'tool_result', tool_use_id: id, content, ...(isError ? { is_error: true } : {}) });

/** What Claude Code would have written for the turn: its questions, the denied call and the reply. */
function writeTranscript(home: string, cwd: string) {
  const dir = claudeProjectDir(home, cwd);
  mkdirSync(dir, { recursive: true });
  const said = (content: unknown[]) => ({ type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content } });
  const results = (content: unknown[]) => ({ type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content } });
  const lines = [
    { type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content: 'tidy the build' } },
    said([ask('q1', ['要删除 build 吗？'])]),
    results([answer('q1', 'The user wants to clarify these questions. Talk it through first.')]),
    said([ask('q2', ['Color?', 'Size?'])]),
    results([answer('q2', 'Your questions have been answered: "Color?"="(未答)", "Size?"="讨论". You can now continue.')]),
    said([{ type: 'tool_use', id: 'b1', name: 'Bash', input: { command: 'rm -rf build' } }]),
    results([answer('b1', '用户拒绝', true)]),
    said([ask('q3', ['Keep the logs?'])]),
  ];
  writeFileSync(path.join(dir, `${SESSION}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

test('after a reload the English window reads the marks of questions and of a denied call in English', async ({ page, backend }) => {
  test.setTimeout(60_000);
  mkdirSync(shots, { recursive: true });
  await ready(page);
  await toEnglish(page);
  const bash = { command: 'rm -rf build' };
  await useFakeClaude(page, backend, [
    [
      readUser,
      init,
      assistant([{ type: 'tool_use', id: 'b1', name: 'Bash', input: bash }]),
      write({ type: 'control_request', request_id: 'perm-1', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: bash } }),
      { read: 'control_response' },
      write({ type: 'user', message: { content: [answer('b1', '用户拒绝', true)] }, parent_tool_use_id: null }),
      result,
    ],
  ]);
  const wsDir = path.join(backend.root, 'projects', 'marks-en');
  await openWorkspace(page, wsDir);
  await createTask(page, 'marks-en', 'tidy the build');
  const chat = page.getByTestId('chat-view');
  await chat.getByTestId('permission-card').getByTestId('perm-deny').click();
  await chat.getByTestId('permission-card').getByTestId('perm-confirm-deny').click();
  await expect(chat.getByTestId('send')).toBeVisible();
  // Denied without a reason: the program's own words go to the CLI.
  const sent = readFileSync(path.join(backend.root, 'fake-log', 'stdin.jsonl'), 'utf8')
    .trim()
    .split('\n')
    .map((l) => JSON.parse(JSON.parse(l).line));
  expect(sent.find((l) => l.type === 'control_response').response.response).toEqual({ behavior: 'deny', message: '用户拒绝' });
  const tool = chat.getByTestId('row-tool');
  await tool.locator('summary').click();
  await expect(tool.locator('.tool-output pre')).toHaveText('Denied by the user');

  writeTranscript(backend.env.HOME!, wsDir);
  await page.reload();
  await ready(page);
  const again = page.getByTestId('chat-view');
  await expect(again.locator('.row-ask pre')).toHaveText([
    'AskUserQuestion\n要删除 build 吗？ → Discuss first',
    // The user's answers, like the marks as they are.
    'AskUserQuestion\nColor? → (未答)\nSize? → 讨论',
    'AskUserQuestion\nKeep the logs? → (unanswered)',
  ]);
  await again.getByTestId('row-tool').locator('summary').click();
  await expect(again.getByTestId('row-tool').locator('.tool-output pre')).toHaveText('Denied by the user');
  await page.screenshot({ path: path.join(shots, 'question-marks-english.png') });
  // Only the agent's and the user's own words are in Chinese.
  const lines = (await again.evaluate((el) => (el as HTMLElement).innerText)).split('\n').filter((l) => CJK.test(l));
  expect(lines).toEqual(['要删除 build 吗？ → Discuss first', 'Color? → (未答)', 'Size? → 讨论']);

  // The history the backend answers keeps its own marks.
  const history = (await callFromPage(page, 'load_history', { taskId: 1 })).ok as { role: string; text?: string }[];
  expect(history.filter((e) => e.role === 'tool_ask').map((e) => e.text)).toEqual([
    'AskUserQuestion\n要删除 build 吗？ → 讨论',
    'AskUserQuestion\nColor? → (未答)\nSize? → 讨论',
    'AskUserQuestion\nKeep the logs? → (未答)',
  ]);
});

test('after a reload each question is headed by the note the live chat showed once it was settled', async ({ page, backend }) => {
  test.setTimeout(60_000);
  mkdirSync(shots, { recursive: true });
  await ready(page);
  await toEnglish(page);
  const asked = (requestId: string, id: string, question: string) =>
    write({ type: 'control_request', request_id: requestId, request: { subtype: 'can_use_tool', tool_name: 'AskUserQuestion', tool_use_id: id, input: ask(id, [question]).input } });
  await useFakeClaude(page, backend, [
    [
      readUser,
      init,
      assistant([ask('q1', ['Color?'])]),
      asked('ask-1', 'q1', 'Color?'),
      { read: 'control_response' },
      assistant([ask('q2', ['要删除 build 吗？'])]),
      asked('ask-2', 'q2', '要删除 build 吗？'),
      { read: 'control_response' },
      result,
    ],
  ]);
  const wsDir = path.join(backend.root, 'projects', 'asked-en');
  await openWorkspace(page, wsDir);
  await createTask(page, 'asked-en', 'tidy the build');
  const chat = page.getByTestId('chat-view');
  const card = chat.getByTestId('question-card');
  await expect(card).toContainText('Your answer is needed');
  await card.getByText('Red').click();
  await card.getByTestId('question-submit').click();
  await expect(card).toContainText('要删除 build 吗？');
  await card.getByRole('button', { name: 'Discuss first' }).click();
  await expect(card).toHaveCount(0);
  await expect(chat.getByTestId('send')).toBeVisible();
  const live = await chat.getByTestId('row-note').allTextContents();
  expect(live).toEqual(['Questions answered', 'Asked to discuss the questions']);

  // What Claude Code wrote for the two, and for a question of a turn that ended unanswered.
  const dir = claudeProjectDir(backend.env.HOME!, wsDir);
  mkdirSync(dir, { recursive: true });
  const said = (content: unknown[]) => ({ type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content } });
  const results = (content: unknown[]) => ({ type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content } });
  const lines = [
    { type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content: 'tidy the build' } },
    said([ask('q1', ['Color?'])]),
    results([answer('q1', 'Your questions have been answered: "Color?"="Red". You can now continue.')]),
    said([ask('q2', ['要删除 build 吗？'])]),
    results([answer('q2', 'The user wants to clarify these questions.\n    Questions asked:\n- "要删除 build 吗？"', true)]),
    { type: 'user', promptId: 'p2', sessionId: SESSION, message: { role: 'user', content: 'and the logs' } },
    said([ask('q3', ['Keep the logs?'])]),
  ];
  writeFileSync(path.join(dir, `${SESSION}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  await page.reload();
  await ready(page);
  const again = page.getByTestId('chat-view');
  await expect(again.getByTestId('row-ask-outcome')).toHaveText([...live, 'Question expired']);
  await expect(again.locator('.row-ask pre')).toHaveText(['AskUserQuestion\nColor? → Red', 'AskUserQuestion\n要删除 build 吗？ → Discuss first', 'AskUserQuestion\nKeep the logs? → (unanswered)']);
  await expect(again).not.toContainText('Your answer is needed');
  await expect(again.getByTestId('question-card')).toHaveCount(0);
  await page.screenshot({ path: path.join(shots, 'question-outcomes-english.png') });
});

test('a review diff cut at its size limit ends in an English notice in the English window', async ({ page, backend }) => {
  test.setTimeout(60_000);
  mkdirSync(shots, { recursive: true });
  await ready(page);
  await toEnglish(page);
  const repo = path.join(backend.root, 'projects', 'bigdiff');
  mkdirSync(repo, { recursive: true });
  const git = (...args: string[]) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@localhost', ...args], { cwd: repo, env: backend.env });
  git('init', '-q', '-b', 'main');
  writeFileSync(path.join(repo, 'a.txt'), 'one\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'first');
  // Past the review's 2 MiB limit.
  const line = '数据'.repeat(50) + '\n';
  writeFileSync(path.join(repo, 'big.txt'), line.repeat(Math.ceil((2 << 20) / Buffer.byteLength(line)) + 10));
  await openWorkspace(page, repo);
  await page.getByTestId('pane').first().getByLabel('Choose Workspace').selectOption({ label: 'bigdiff' });
  await page.getByTestId('file-panel-toggle').click();
  const panel = page.getByTestId('git-panel');
  await panel.getByTestId('review-file').filter({ hasText: 'big.txt' }).locator('button').first().click();
  const diff = panel.getByTestId('review-diff');
  await expect(diff.locator('.diff > div').last()).toHaveText(' (diff cut short: over the limit of 2097152 characters)', { timeout: 15_000 });
  await expect(diff.locator('.diff-add').first()).toHaveText('+' + line.trimEnd());
  await diff.locator('.diff > div').last().scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'review-diff-cut-english.png') });

  const wsId = ((await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; path: string }>).find((w) => w.path === repo)!.id;
  const stored = (await callFromPage(page, 'git_review_file_diff', { workspaceId: wsId, mode: 'unstaged', path: 'big.txt', worktreePath: null })).ok as string;
  expect(stored.endsWith('\n\n(diff 已截断，超过 2097152 字符上限)\n')).toBe(true);
});
