// DeepSeek Harness tasks in the window against the real backend and the fake `dsh web`
// (tests/fakes/dsh/dsh, playing the recorded sessions of tests/fixtures/dsh): a turn whose
// sub-agent is announced, runs and completes shows its state on the call that started it,
// with the sub-agent's own steps filed under that call (screenshot in
// test-results/screenshots).
import { test as base, expect, callFromPage, ready, openWorkspace, startBackend, stopBackend, type Backend } from './fixtures';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_DSH_DIR = path.resolve(here, '../../tests/fakes/dsh');

const test = base.extend<{ backend: Backend }>({
  backend: async ({}, use) => {
    const b = await startBackend({ env: { PATH: `${FAKE_DSH_DIR}:${process.env.PATH ?? '/usr/bin:/bin'}` } });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
});

test('a dsh sub-agent shows its state under the call that started it', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  const dir = path.join(backend.root, 'work');
  await openWorkspace(page, dir);
  const workspaces = (await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[];
  const workspace = workspaces.find((w) => w.path === dir)!;
  const created = await callFromPage(page, 'create_task', {
    workspaceId: workspace.id,
    title: 'dsh helper',
    model: 'sonnet',
    effort: 'high',
    permissionMode: 'default',
    cliKind: 'dsh',
  });
  const task = created.ok as { id: number };
  expect((await callFromPage(page, 'set_task_dsh_config', { taskId: task.id, preset: 'standard', model: null, permission: null })).err).toBeUndefined();
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'dsh helper' }).click();
  await expect(page.getByTestId('chat-view')).toBeVisible();

  const input = page.getByTestId('chat-view').getByTestId('composer-input');
  await input.fill('fixture:subagent_turn');
  await input.press('Enter');

  const call = page.locator('[data-testid="row-tool"][data-tool-use-id="call_sub"]');
  await expect(call).toBeVisible();
  const card = call.getByTestId('subagent-card');
  await expect(card).toContainText('completed');
  await expect(card).toContainText('explore');
  await expect(page.locator('.task-row .status-dot')).toHaveClass(/status-success/);
  // The sub-agent's own steps are filed under the call, not in the main conversation.
  await call.locator('summary').first().click();
  await expect(call.locator('.nested')).toContainText('Two folders: app, core.');
  await expect(page.getByTestId('chat-view')).toContainText('The helper found two folders.');
  const shots = path.resolve(here, '../test-results/screenshots');
  await page.screenshot({ path: path.join(shots, 'dsh-subagent.png') });

  // Read back from the server after a reload: the sub-agent's steps are still under its call.
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'dsh helper' }).click();
  const loaded = page.locator('[data-testid="row-tool"][data-tool-use-id="call_sub"]');
  await expect(loaded).toBeVisible();
  await loaded.locator('summary').first().click();
  await expect(loaded.locator('.nested')).toContainText('12 files.');
  await expect(page.getByTestId('chat-view')).toContainText('The helper found two folders.');
  await expect(page.getByTestId('chat-view')).not.toContainText('读取历史失败');
});
