import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import type { Page } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

async function createTask(page: Page, workspaceId: number, title: string) {
  const r = await callFromPage(page, 'create_task', {
    workspaceId,
    title,
    model: 'opus',
    effort: 'max',
    permissionMode: 'default',
    cliKind: 'claude',
    providerId: null,
    providerModel: null,
  });
  expect(r.err).toBeUndefined();
  return r.ok as { id: number };
}

const noErrorBar = (page: Page) => expect(page.locator('#global-error-bar')).toHaveCount(0);

test('the frame offers its own menu on text fields: select all, cut, paste', async ({ page, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await ready(page);
  const search = page.getByRole('textbox', { name: '搜索任务 (Ctrl+K)' });
  await search.fill('hello menu');
  await search.click({ button: 'right' });
  const menu = page.getByTestId('context-menu');
  await expect(menu.getByRole('menuitem')).toHaveText(['复制Ctrl+C', '剪切Ctrl+X', '粘贴Ctrl+V', '全选Ctrl+A', '撤销Ctrl+Z']);
  await expect(menu.getByRole('menuitem', { name: /复制/ })).toBeDisabled();
  await menu.getByRole('menuitem', { name: /全选/ }).click();
  await expect(menu).toHaveCount(0);
  await search.click({ button: 'right' });
  await expect(menu.getByRole('menuitem', { name: /复制/ })).toBeEnabled();
  await menu.getByRole('menuitem', { name: /剪切/ }).click();
  await expect(search).toHaveValue('');
  await search.click({ button: 'right' });
  await menu.getByRole('menuitem', { name: /粘贴/ }).click();
  await expect(search).toHaveValue('hello menu');
  // Anywhere else the browser's menu is suppressed and the frame shows none.
  await page.getByTestId('pane-area').click({ button: 'right', position: { x: 300, y: 300 } });
  await expect(menu).toHaveCount(0);
  await noErrorBar(page);
});

test('a task pane: reveal, inline rename that survives a reload, view toggle, archive menu', async ({ page, backend }) => {
  await ready(page);
  await openWorkspace(page, path.join(backend.root, 'projects', 'rename-me'));
  const ws = (await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>;
  const wsId = ws.find((w) => w.name === 'rename-me')!.id;
  const task = await createTask(page, wsId, 'alpha task');
  await page.reload();
  await ready(page);
  const row = page.locator(`.sidebar [data-task-id="${task.id}"]`);
  await row.click();
  const pane = page.getByTestId('pane').first();
  await expect(pane.getByTestId('pane-title')).toHaveText('alpha task');
  await expect(page.getByTestId('titlebar')).toContainText('alpha task');

  // A click on the title of the selected pane opens the inline rename.
  await pane.getByTestId('pane-title').click();
  const input = pane.getByTestId('pane-rename');
  await expect(input).toBeFocused();
  await input.fill('renamed task');
  await input.press('Enter');
  await expect(row).toContainText('renamed task');
  await expect(pane.getByTestId('pane-title')).toHaveText('renamed task');
  // Escape keeps the title.
  await pane.getByTestId('pane-title').click();
  await pane.getByTestId('pane-rename').fill('not this');
  await pane.getByTestId('pane-rename').press('Escape');
  await expect(pane.getByTestId('pane-title')).toHaveText('renamed task');

  // The terminal view of an idle Claude task is offered (without a CLI it goes back to the
  // chat with the start's error); the chat comes back.
  await pane.getByTestId('view-terminal').click();
  await expect(pane.getByTestId('tui-view').or(pane.getByTestId('chat-view'))).toBeVisible();
  await pane.getByRole('button', { name: '对话' }).click();
  await expect(pane.getByTestId('chat-view')).toBeVisible();

  // Collapsing the workspace and asking the pane to locate the task expands it again.
  await page.getByTestId('workspace-row').filter({ hasText: 'rename-me' }).locator('.ws-toggle').click();
  await expect(row).toHaveCount(0);
  await pane.getByRole('button', { name: 'rename-me' }).click();
  await expect(row).toBeVisible();

  await pane.getByTestId('pane-more').click();
  await expect(page.getByTestId('context-menu').getByRole('menuitem')).toHaveText(['归档并关闭分栏', '归档并新建草稿']);
  await page.keyboard.press('Escape');

  await page.reload();
  await ready(page);
  await expect(page.locator(`.sidebar [data-task-id="${task.id}"]`)).toContainText('renamed task');
  // The restored layout still shows the task.
  await expect(page.getByTestId('pane').first().getByTestId('pane-title')).toHaveText('renamed task');
  await noErrorBar(page);
});

test('General page: environment variables are saved, refused when invalid, and read back', async ({ page }) => {
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  const env = page.getByTestId('env-vars');
  await env.getByRole('button', { name: '新增环境变量' }).click();
  await env.getByLabel('变量名').last().fill('1BAD');
  await env.getByLabel('值').last().fill('x');
  await page.getByTestId('settings-page-general').locator('h1').click();
  await expect(env).toContainText('变量名需以字母或下划线开头');
  await env.getByLabel('变量名').last().fill('MY_VAR');
  await env.getByLabel('值').last().fill(' spaced value');
  await page.getByTestId('settings-page-general').locator('h1').click();
  await expect(page.getByTestId('toast').filter({ hasText: '已保存环境变量' })).toBeVisible();
  expect((await callFromPage(page, 'get_env_vars')).ok).toEqual([{ key: 'MY_VAR', value: ' spaced value' }]);

  // The CLI rows show what the lookup found.
  await expect(page.getByTestId('cli-path-claude')).toContainText(/已解析|未找到/);
  await expect(page.getByTestId('cli-path-codex')).toBeVisible();

  await page.reload();
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  await page.getByTestId('settings-button').click();
  await expect(env.getByLabel('变量名')).toHaveValue('MY_VAR');
  await noErrorBar(page);
});

test('window buttons and the update check keep the frame usable when the shell lacks them', async ({ page }) => {
  await ready(page);
  for (const name of ['Minimize', /Maximize|Restore/, 'Close']) await page.getByTestId('titlebar').getByRole('button', { name }).click();
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-about').click();
  await page.getByRole('button', { name: '检查更新' }).click();
  await expect(page.getByTestId('settings-page-about')).toContainText(/检查更新失败|已是最新版本/);
  await page.getByTestId('settings-tab-general').click();
  await expect(page.getByTestId('settings-page-general')).toBeVisible();
  await noErrorBar(page);
});

test('a file handed over by a second launch is opened in the file panel', async ({ page, backend }) => {
  await ready(page);
  const file = path.join(backend.root, 'notes', 'handed-over.txt');
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, 'hello from outside\n');
  expect(await backend.secondLaunch([file])).toBe(0);
  // The tab opens; until the files subsystem answers read_text_abs it shows that error inside.
  await expect(page.getByTestId('file-tab').filter({ hasText: 'handed-over.txt' })).toBeVisible({ timeout: 10_000 });
  await expect(page.getByTestId('toast').filter({ hasText: '文件不存在' })).toHaveCount(0);
  await noErrorBar(page);
});

test('terminal toggle and Ctrl+` / Ctrl+P follow the active workspace; the sidebar width is clamped, dragged and stored', async ({ page, backend }) => {
  await ready(page);
  await page.evaluate(() => localStorage.setItem('tarnwheel:sidebar-width', '9999'));
  await page.reload();
  await ready(page);
  const leftCol = page.getByTestId('left-col');
  await expect.poll(async () => (await leftCol.boundingBox())!.width).toBe(480);

  // No workspace: the toggle is disabled and both shortcuts do nothing.
  const toggle = page.locator('[data-tour="terminal-toggle"]');
  await expect(toggle).toBeDisabled();
  await expect(toggle).toHaveAttribute('title', '请先选择一个工作区任务');
  await page.getByTestId('pane-area').click({ position: { x: 400, y: 300 } });
  await page.keyboard.press('Control+Backquote');
  await page.keyboard.press('Control+p');
  await page.waitForTimeout(300);
  await expect(page.locator('.terminal-panel')).toHaveCount(0);
  await expect(page.getByTestId('file-panel-body')).toHaveCount(0);

  // With a workspace chosen in the draft both work, and the open terminal panel is remembered.
  await openWorkspace(page, path.join(backend.root, 'projects', 'term-ws'));
  await page.getByTestId('pane').first().getByLabel('选择工作区').selectOption({ label: 'term-ws' });
  await expect(toggle).toBeEnabled();
  await page.getByTestId('pane-area').click({ position: { x: 400, y: 300 } });
  await page.keyboard.press('Control+Backquote');
  await expect.poll(async () => (await page.locator('.terminal-panel').boundingBox())?.height ?? 0).toBeGreaterThan(100);
  expect(await page.evaluate(() => localStorage.getItem('tarnwheel:terminal-open'))).toBe('1');
  await page.getByTestId('pane-area').click({ position: { x: 400, y: 200 } });
  await page.keyboard.press('Control+p');
  await expect(page.getByTestId('file-panel-body')).toBeVisible();
  await expect(page.getByRole('dialog', { name: '打开文件' })).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('files-palette')).toHaveCount(0);

  // Dragging the sidebar's handle sets its width, clamped to 180, and stores it.
  const handle = (await page.getByTestId('sidebar-handle').boundingBox())!;
  await page.mouse.move(handle.x + handle.width / 2, handle.y + 200);
  await page.mouse.down();
  await page.mouse.move(300, handle.y + 200, { steps: 5 });
  await page.mouse.up();
  await expect.poll(async () => (await leftCol.boundingBox())!.width).toBe(300);
  expect(await page.evaluate(() => localStorage.getItem('tarnwheel:sidebar-width'))).toBe('300');
  await page.mouse.move(handle.x - 100, handle.y + 200);
  const h2 = (await page.getByTestId('sidebar-handle').boundingBox())!;
  await page.mouse.move(h2.x + h2.width / 2, h2.y + 200);
  await page.mouse.down();
  await page.mouse.move(50, h2.y + 200, { steps: 5 });
  await page.mouse.up();
  await expect.poll(async () => (await leftCol.boundingBox())!.width).toBe(180);

  await page.waitForTimeout(600); // the pane layout (with the draft's workspace) is written 400 ms after a change
  await page.reload();
  await ready(page);
  await expect.poll(async () => (await page.locator('.terminal-panel').boundingBox())?.height ?? 0).toBeGreaterThan(100);
  await expect.poll(async () => (await leftCol.boundingBox())!.width).toBe(180);
  await noErrorBar(page);
});

test('sidebar lists: pinned section, timeline buckets, archive view and title search', async ({ page, backend }) => {
  await ready(page);
  await openWorkspace(page, path.join(backend.root, 'projects', 'listing'));
  const ws = (await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>;
  const wsId = ws.find((w) => w.name === 'listing')!.id;
  const a = await createTask(page, wsId, 'Alpha refactor');
  const b = await createTask(page, wsId, 'Beta docs');
  const c = await createTask(page, wsId, 'Gamma cleanup');
  expect((await callFromPage(page, 'set_task_pinned', { taskId: b.id, pinned: true })).err).toBeUndefined();
  expect((await callFromPage(page, 'set_task_archived', { taskId: c.id, archived: true })).err).toBeUndefined();
  await page.reload();
  await ready(page);
  const sidebar = page.getByTestId('sidebar');
  const row = (id: number) => sidebar.locator(`[data-task-id="${id}"]`);

  // Grouped: the pinned task on top and in its workspace; the archived one nowhere.
  await expect(sidebar.locator('.sb-section').filter({ hasText: '已置顶' }).locator('[data-task-id]')).toHaveCount(1);
  await expect(row(b.id)).toHaveCount(2);
  await expect(row(a.id)).toHaveCount(1);
  await expect(row(c.id)).toHaveCount(0);

  // Timeline: today's bucket holds the live tasks; the choice is remembered.
  await page.getByTestId('view-mode-toggle').click();
  const today = sidebar.locator('.sb-section').filter({ hasText: '今天' });
  await expect(today.locator('[data-task-id]')).toHaveCount(2);
  expect(await page.evaluate(() => localStorage.getItem('tarnwheel:task-view-mode'))).toBe('timeline');
  await page.getByTestId('view-mode-toggle').click();

  // Archive view: only the archived task, no pinned section, no new-task buttons.
  await sidebar.getByRole('button', { name: '查看归档' }).click();
  await expect(sidebar.locator('.sb-section-head').filter({ hasText: /^归档$/ })).toBeVisible();
  await expect(row(c.id)).toHaveCount(1);
  await expect(row(a.id)).toHaveCount(0);
  await expect(sidebar.getByText('已置顶')).toHaveCount(0);
  await expect(sidebar.locator('[data-tour="new-task"]')).toHaveCount(0);
  await sidebar.getByRole('button', { name: '退出归档' }).click();

  // Title search (Ctrl+K), case-insensitive, archived tasks only on request.
  await page.getByTestId('pane-area').click({ position: { x: 400, y: 300 } });
  await page.keyboard.press('Control+k');
  await expect(sidebar.getByRole('textbox', { name: '搜索任务 (Ctrl+K)' })).toBeFocused();
  await page.keyboard.type('ALPHA');
  const results = page.getByTestId('search-results');
  await expect(results.locator('[data-task-id]')).toHaveCount(1);
  await page.keyboard.press('Control+a');
  await page.keyboard.type('gamma');
  await expect(results).toContainText('没有匹配的任务');
  await results.getByRole('checkbox', { name: '包含归档' }).check();
  await expect(results.locator(`[data-task-id="${c.id}"]`)).toHaveCount(1);
  // Content search asks the backend's deep search, which also matches titles.
  await page.getByTestId('search-content').check();
  await expect(results).toContainText('Gamma cleanup');
  await expect(results).not.toContainText('deep_search');

  // Opening a result loads it into the selected pane without leaving the view.
  await page.getByTestId('search-content').uncheck();
  await results.locator(`[data-task-id="${c.id}"]`).click();
  await expect(page.getByTestId('pane').first().getByTestId('pane-title')).toHaveText('Gamma cleanup');
  await noErrorBar(page);
});

test('the footer opens the share manager and the schedules overview, and the deep search dialog opens; each closes again', async ({ page }) => {
  await ready(page);
  await page.getByTestId('sidebar').getByRole('button', { name: '分享管理', exact: true }).click();
  const manager = page.getByTestId('share-manager');
  await expect(manager.getByRole('heading', { name: '已分享' })).toBeVisible();
  await manager.getByRole('button', { name: '关闭' }).click();
  await expect(manager).toHaveCount(0);
  await page.getByTestId('sidebar').getByRole('button', { name: '定时任务', exact: true }).click();
  await expect(page.getByTestId('schedule-overview').getByRole('heading', { name: '定时总览 (0)' })).toBeVisible();
  await page.getByTestId('schedule-overview-dialog').getByRole('button', { name: '关闭' }).click();
  await expect(page.getByTestId('schedule-overview-dialog')).toHaveCount(0);
  await page.getByTestId('pane-area').click({ position: { x: 400, y: 300 } });
  await page.keyboard.press('Control+Shift+F');
  await expect(page.getByRole('dialog', { name: '深度搜索' })).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('deep-search')).toHaveCount(0);
  await noErrorBar(page);
});

test('the mobile pairing page holds the keep-alive switch, kept by the backend', async ({ page }) => {
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-bridge').click();
  const sw = page.getByTestId('keepalive-switch');
  await expect(sw).toBeChecked(); // on unless switched off
  await sw.uncheck();
  await expect.poll(async () => (await callFromPage(page, 'keepalive_get_enabled')).ok).toBe(false);
  await page.reload();
  await ready(page);
  await page.getByTestId('settings-button').click();
  await expect(page.getByTestId('keepalive-switch')).not.toBeChecked();
  await page.getByTestId('keepalive-switch').check();
  await expect.poll(async () => (await callFromPage(page, 'keepalive_get_enabled')).ok).toBe(true);
  await noErrorBar(page);
});
