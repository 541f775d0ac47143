// Task actions and marks against the real backend with the fake `claude`: a worktree the agent
// entered is adopted and one removed on disk is reported; a permission prompt in a background task
// marks it unread until it is viewed; the Qoder model picker and the draft's Qoder settings reach
// the task; tasks are deleted from the chat's menu and the sidebar's; the data-directory row opens
// its folder through the shell's opener and migrates. Screenshots go to test-results/screenshots.
import { test, expect, callFromPage, ready, openWorkspace, startBackend, stopBackend } from './fixtures';
import { readUser, init, write, assistant, result, useFakeClaude, claudeProjectDir, SESSION } from './fakeClaude';
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

interface TaskRow {
  id: number;
  title: string;
  unread: boolean;
  cli_kind: string;
  worktree_path: string | null;
  worktree_branch: string | null;
  qoder_model: string | null;
  qoder_effort: string | null;
}

async function tasksOf(page: Page, workspaceId: number): Promise<TaskRow[]> {
  const r = await callFromPage(page, 'list_tasks', { workspaceId });
  expect(r.err).toBeUndefined();
  return r.ok as TaskRow[];
}

async function workspaceId(page: Page, name: string): Promise<number> {
  const ws = (await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>;
  return ws.find((w) => w.name === name)!.id;
}

/** A draft in the workspace and its first message; `family` picks the agent before sending. */
async function createTask(page: Page, workspace: string, message: string, setUp?: (draft: ReturnType<Page["locator"]>) => Promise<unknown>) {
  await page.locator('.new-task').click();
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await draft.locator('label select').first().selectOption({ label: workspace });
  if (setUp) await setUp(draft);
  const input = draft.getByTestId('composer-input');
  await input.fill(message);
  await input.press('Enter');
  await expect(page.locator('[data-testid="pane"].selected').getByTestId('chat-view')).toBeVisible();
}

const git = (cwd: string, ...args: string[]) =>
  execFileSync('git', ['-c', 'user.email=e2e@tarnwheel.test', '-c', 'user.name=e2e', ...args], { cwd, stdio: 'pipe' });

const noErrorBar = (page: Page) => expect(page.locator('#global-error-bar')).toHaveCount(0);

test('a worktree the agent entered is adopted; once removed on disk the task shows it missing', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  const wsDir = path.join(backend.root, 'projects', 'wt-repo');
  const wtDir = path.join(backend.root, 'projects', 'wt-feat');
  mkdirSync(wsDir, { recursive: true });
  git(wsDir, 'init', '-q', '-b', 'main');
  git(wsDir, 'commit', '-q', '--allow-empty', '-m', 'init');
  git(wsDir, 'worktree', 'add', '-q', '-b', 'feat', wtDir);
  // What Claude Code records when it enters a worktree: the session's transcript lives in the
  // project folder of the worktree and shows the EnterWorktree call with no exit after it.
  const project = claudeProjectDir(backend.env.HOME!, wtDir);
  mkdirSync(project, { recursive: true });
  writeFileSync(
    path.join(project, `${SESSION}.jsonl`),
    [
      { type: 'user', sessionId: SESSION, message: { role: 'user', content: 'work on a branch' } },
      { type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_wt', name: 'EnterWorktree', input: { name: 'feat' } }] } },
      { type: 'user', sessionId: SESSION, message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_wt', content: `Created worktree at ${wtDir} on branch feat` }] } },
    ]
      .map((l) => JSON.stringify(l))
      .join('\n') + '\n',
  );
  await useFakeClaude(page, backend, [[readUser, init, assistant([{ type: 'text', text: 'On the branch now.' }]), result]]);
  await openWorkspace(page, wsDir);
  const wsId = await workspaceId(page, 'wt-repo');
  await createTask(page, 'wt-repo', 'work on a branch', (d) => d.getByTestId('draft-permission').selectOption('default'));
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByTestId('row-assistant')).toContainText('On the branch now.');

  // The turn's end checks the binding: the worktree of the session is adopted.
  await expect(page.getByTestId('titlebar').locator('.chip')).toHaveText('feat');
  await expect(page.getByText('已跟随到 ◫ feat')).toBeVisible();
  const [adopted] = await tasksOf(page, wsId);
  expect(adopted!.worktree_path).toBe(wtDir);
  expect(adopted!.worktree_branch).toBe('feat');

  // Removed on disk: opening the task again reports it.
  git(wsDir, 'worktree', 'remove', '--force', wtDir);
  await page.reload();
  await ready(page);
  const dialog = page.getByTestId('worktree-missing');
  await expect(dialog).toBeVisible();
  await expect(dialog).toContainText(wtDir);
  await expect(page.getByTestId('worktree-missing-notice')).toContainText('任务的 worktree 已不存在');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'worktree-missing.png') });
  // The binding stays until the user chooses; continuing in the workspace folder clears it.
  expect((await tasksOf(page, wsId))[0]!.worktree_path).toBe(wtDir);
  await dialog.getByRole('button', { name: '在工作区根目录继续' }).click();
  await expect(dialog).toHaveCount(0);
  await expect(page.getByTestId('worktree-missing-notice')).toHaveCount(0);
  await expect.poll(async () => (await tasksOf(page, wsId))[0]!.worktree_path).toBeNull();
  await noErrorBar(page);
});

test('a permission prompt in a background task marks it unread; viewing it clears the mark', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  const bash = { command: 'ls' };
  await useFakeClaude(page, backend, [
    [
      readUser,
      init,
      // Time for the user to move to another pane before the agent asks.
      { sleep_ms: 2500 },
      assistant([{ type: 'tool_use', id: 'toolu_bg', name: 'Bash', input: bash }]),
      write({ type: 'control_request', request_id: 'perm-bg', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: bash } }),
      { read: 'control_response' },
      result,
    ],
  ]);
  await openWorkspace(page, path.join(backend.root, 'projects', 'unread'));
  const wsId = await workspaceId(page, 'unread');
  await createTask(page, 'unread', 'list the files', (d) => d.getByTestId('draft-permission').selectOption('default'));
  await expect(page.getByTestId('chat-view')).toHaveAttribute('data-task-id', '1');
  const row = page.getByTestId('sidebar').locator('[data-task-id="1"]');
  await expect(row.getByTestId('unread-mark')).toHaveCount(0);

  // Another pane takes the focus; the prompt then arrives in the background.
  await page.locator('.new-task').click();
  await expect(row.getByTestId('unread-mark')).toBeVisible({ timeout: 15_000 });
  await expect.poll(async () => (await tasksOf(page, wsId))[0]!.unread).toBe(true);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'unread-mark.png') });

  // Viewing the task clears the mark, here and in the backend.
  await row.click();
  await expect(page.locator('[data-testid="pane"].selected').getByTestId('chat-view')).toHaveAttribute('data-task-id', '1');
  await expect(row.getByTestId('unread-mark')).toHaveCount(0);
  await expect.poll(async () => (await tasksOf(page, wsId))[0]!.unread).toBe(false);
  await expect(page.getByTestId('permission-card')).toBeVisible();
  await page.getByTestId('permission-card').getByTestId('perm-allow').click();
  await expect(page.getByTestId('permission-card')).toHaveCount(0);
  await noErrorBar(page);
});

test('Qoder: the draft’s settings reach the new task, the picker changes the model, a later draft remembers it', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  const turn = [readUser, init, assistant([{ type: 'text', text: 'Qoder here.' }]), result];
  await useFakeClaude(page, backend, [turn, turn], ['claude', 'qoder']);
  await openWorkspace(page, path.join(backend.root, 'projects', 'qoder'));
  const wsId = await workspaceId(page, 'qoder');

  await createTask(page, 'qoder', 'hello qoder', async (d) => {
    await d.getByTestId('draft-family').selectOption('qoder');
    await expect(d.getByTestId('draft-qoder-model')).toHaveValue('auto');
    await d.getByTestId('draft-qoder-model').selectOption('performance');
    await d.getByTestId('draft-qoder-effort').selectOption('high');
  });
  await expect(page.getByTestId('chat-view').getByTestId('row-assistant')).toContainText('Qoder here.');
  let task: TaskRow | undefined = (await tasksOf(page, wsId))[0];
  expect(task).toMatchObject({ cli_kind: 'qoder', qoder_model: 'performance', qoder_effort: 'high' });
  // The Qoder process was started with the draft's model.
  const starts = readFileSync(path.join(backend.root, 'fake-log', 'starts.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l) as { argv: string[] });
  expect(starts[0]!.argv.join(' ')).toContain('performance');

  const picker = page.getByTestId('setting-qoder-model');
  await expect(picker).toHaveValue('performance');
  await expect(picker.locator('option')).toHaveText(['auto', 'ultimate', 'performance', 'efficient', 'lite']);
  await picker.selectOption('lite');
  await expect.poll(async () => (await tasksOf(page, wsId))[0]!.qoder_model).toBe('lite');
  await page.reload();
  await ready(page);
  await expect(page.getByTestId('setting-qoder-model')).toHaveValue('lite');

  // The next draft starts from the remembered settings, and its task keeps them.
  await createTask(page, 'qoder', 'second', async (d) => {
    await d.getByTestId('draft-family').selectOption('qoder');
    await expect(d.getByTestId('draft-qoder-model')).toHaveValue('lite');
    await expect(d.getByTestId('draft-qoder-effort')).toHaveValue('high');
  });
  await expect.poll(async () => (await tasksOf(page, wsId)).length).toBe(2);
  task = (await tasksOf(page, wsId)).find((x) => x.title === 'second');
  expect(task).toMatchObject({ cli_kind: 'qoder', qoder_model: 'lite', qoder_effort: 'high' });
  await noErrorBar(page);
});

test('delete a task from the chat’s menu and from the sidebar’s; they stay gone after a reload', async ({ page, backend }) => {
  await ready(page);
  await openWorkspace(page, path.join(backend.root, 'projects', 'deleting'));
  const wsId = await workspaceId(page, 'deleting');
  for (const title of ['Keep me', 'Delete from chat', 'Delete from sidebar']) {
    const r = await callFromPage(page, 'create_task', { workspaceId: wsId, title, model: 'opus', effort: 'max', permissionMode: 'default', cliKind: 'claude', providerId: null, providerModel: null });
    expect(r.err).toBeUndefined();
  }
  await page.reload();
  await ready(page);
  const sidebar = page.getByTestId('sidebar');
  const row = (title: string) => sidebar.getByTestId('task-row').filter({ hasText: title });

  // The chat's menu: the confirmation names the task and is drawn in the danger tone.
  await row('Delete from chat').click();
  await page.getByTestId('chat-view').getByTestId('task-menu').click();
  await page.getByTestId('context-menu').locator('[data-menu-id="delete"]').click();
  const dialog = page.getByRole('alertdialog');
  await expect(dialog).toContainText('删除任务');
  await expect(dialog).toContainText('Delete from chat');
  await expect(dialog.locator('.btn-danger')).toHaveText('删除');
  await dialog.locator('.btn-danger').click();
  await expect(row('Delete from chat')).toHaveCount(0);
  await expect(page.getByTestId('chat-view')).toHaveCount(0);

  // The sidebar's context menu: cancelling keeps the task, confirming deletes it.
  await row('Delete from sidebar').click({ button: 'right' });
  await page.getByTestId('context-menu').locator('[data-menu-id="delete"]').click();
  await page.getByRole('alertdialog').getByRole('button', { name: '取消' }).click();
  await expect(row('Delete from sidebar')).toHaveCount(1);
  await row('Delete from sidebar').click({ button: 'right' });
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'task-context-menu.png') });
  await page.getByTestId('context-menu').locator('[data-menu-id="delete"]').click();
  await page.getByRole('alertdialog').locator('.btn-danger').click();
  await expect(row('Delete from sidebar')).toHaveCount(0);

  await page.reload();
  await ready(page);
  await expect(sidebar.getByTestId('task-row')).toHaveCount(1);
  await expect(row('Keep me')).toHaveCount(1);
  expect((await tasksOf(page, wsId)).map((x) => x.title)).toEqual(['Keep me']);

  // Removing the workspace asks too, and takes its tasks with it.
  await sidebar.getByTestId('workspace-row').filter({ hasText: 'deleting' }).getByRole('button', { name: '移除工作区' }).click();
  await expect(page.getByRole('alertdialog')).toContainText('确定移除工作区「deleting」吗？');
  await page.getByRole('alertdialog').locator('.btn-danger').click();
  await expect(sidebar.getByTestId('workspace-row')).toHaveCount(0);
  await expect(sidebar.getByTestId('task-row')).toHaveCount(0);
  await page.reload();
  await ready(page);
  await expect(sidebar.getByTestId('workspace-row')).toHaveCount(0);
  await noErrorBar(page);
});

test('the data-directory row opens its folder through the opener and migrates to a new one', async ({ context }) => {
  test.setTimeout(60_000);
  // xdg-open is whatever comes first on PATH: a script that records what it was asked to open.
  const bin = path.join(path.dirname(here), 'test-results', `opener-${process.pid}-${Date.now()}`);
  mkdirSync(bin, { recursive: true });
  const opened = path.join(bin, 'opened.txt');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  const backend = await startBackend({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(backend.url);
    await ready(page);
    await page.getByTestId('settings-button').click();
    await page.getByTestId('settings-tab-general').click();
    const rowEl = page.getByTestId('data-dir-row');
    const dataDir = path.join(backend.root, 'data', 'com.tarnwheel.desktop');
    await expect(rowEl).toContainText('数据目录');
    await expect(rowEl).toContainText('数据库、会话记录、附件等所有应用数据的存放位置。修改后会自动迁移并重新加载应用。');
    await expect(page.getByTestId('data-dir-path')).toHaveText(dataDir);
    await expect(page.getByTestId('data-dir-open')).toHaveAttribute('aria-label', '在资源管理器中打开');
    await expect(page.getByTestId('data-dir-change')).toHaveText('修改…');
    await expect(page.getByRole('switch', { name: '回合代码快照' })).toBeChecked();
    await expect(page.getByRole('switch', { name: '账号用量' })).toBeChecked();
    mkdirSync(shots, { recursive: true });
    await rowEl.screenshot({ path: path.join(shots, 'data-dir-row.png') });

    await page.getByTestId('data-dir-open').click();
    await expect.poll(() => (existsSync(opened) ? readFileSync(opened, 'utf8') : '')).toBe(`${dataDir}\n`);

    // A change: the folder prompt, the confirmation, the migration and its dialog.
    const target = path.join(backend.root, 'moved-data');
    await page.getByTestId('data-dir-change').click();
    await page.getByTestId('path-prompt-input').fill(target);
    await page.getByTestId('path-prompt-input').press('Enter');
    const confirm = page.getByRole('alertdialog');
    await expect(confirm).toContainText('即将把数据迁移到新位置并重新加载应用，确认继续？');
    await confirm.locator('.btn-primary').click();
    const done = page.getByTestId('data-dir-migrated');
    await expect(done).toContainText('迁移完成');
    await expect(done).toContainText(/已迁移 \d+(\.\d)? (B|KB|MB) 数据到/);
    await expect(done).toContainText(target);
    await expect(done).toContainText('应用即将重新加载……');
    const bootstrap = JSON.parse(readFileSync(path.join(backend.root, 'config', 'com.tarnwheel.desktop', 'tarnwheel-bootstrap.json'), 'utf8'));
    expect(bootstrap.dataDirOverride).toBe(target);
    expect(existsSync(path.join(target, 'tarnwheel.db'))).toBe(true);
  } finally {
    await stopBackend(backend);
  }
});
