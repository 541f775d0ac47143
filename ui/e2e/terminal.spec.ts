// Terminals in Chromium against the running backend: a bash tab in the panel (Chinese
// round trip), and a task's terminal mode that starts its CLI once and attaches to it again
// after a detour through the chat. The CLI here is a script that behaves like one.
import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

test.use({ backendOptions: { env: { SHELL: '/bin/bash' } } });

async function taskIn(page: import('@playwright/test').Page, dir: string, title: string): Promise<number> {
  await openWorkspace(page, dir);
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>).find((w) => w.name === path.basename(dir))!;
  const r = await callFromPage(page, 'create_task', { workspaceId: ws.id, title, model: 'opus', effort: 'high', permissionMode: 'default', cliKind: 'claude', providerId: null, providerModel: null });
  expect(r.err).toBeUndefined();
  await page.reload();
  await ready(page);
  await page.getByTestId('sidebar').getByTestId('task-row').filter({ hasText: title }).click();
  return (r.ok as { id: number }).id;
}

test('a bash tab in the terminal panel carries Chinese both ways', async ({ page, backend }) => {
  await ready(page);
  await taskIn(page, path.join(backend.root, 'projects', 'shells'), 'shell task');
  await page.locator('[data-tour="terminal-toggle"]').click();
  const panel = page.getByTestId('terminal-panel-body');
  await expect(panel).toBeVisible();
  await expect(page.getByTestId('terminal-shell-label')).toHaveText('bash');
  const term = panel.locator('.xterm');
  await term.click();
  await page.keyboard.type('echo "回声:$((6*7))你好"');
  await page.keyboard.press('Enter');
  await expect(panel.locator('.xterm-rows')).toContainText('回声:42你好');
  // A second tab counts on; closing it leaves the first.
  await page.getByTestId('terminal-new').click();
  await expect(panel.getByRole('tab')).toHaveCount(2);
  await expect(panel.getByRole('tab').nth(1)).toContainText('shells 2');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'terminal-panel.png') });
  await panel.getByRole('button', { name: '关闭终端 shells 2' }).click();
  await expect(panel.getByRole('tab')).toHaveCount(1);
  // The shell's own exit closes its tab.
  await page.getByTestId('terminal-panel-body').locator('.xterm').first().click();
  await page.keyboard.type('exit');
  await page.keyboard.press('Enter');
  await expect(panel.getByRole('tab')).toHaveCount(0);
});

test('Ctrl+` puts the keyboard in the panel’s shell, and closing it gives the keys back to the composer', async ({ page, backend }) => {
  await ready(page);
  await taskIn(page, path.join(backend.root, 'projects', 'keys'), 'keys task');
  const composer = page.locator('[data-testid="pane"].selected').getByTestId('composer-input');
  await composer.click();
  await page.keyboard.press('Control+Backquote');
  const panel = page.getByTestId('terminal-panel-body');
  await expect(page.getByTestId('terminal-shell-label')).toHaveText('bash');
  // Typed at once, as a user would after the shortcut: every key reaches the shell.
  await page.keyboard.type('echo "keys-$((6*7))"');
  await page.keyboard.press('Enter');
  await expect(panel.locator('.xterm-rows')).toContainText('keys-42');
  await expect(composer).toHaveValue('');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'terminal-shortcut-focus.png') });
  // The same shortcut from inside the shell closes the panel; the composer has the keys again.
  await page.keyboard.press('Control+Backquote');
  await expect(page.locator('.terminal-panel')).toHaveCSS('height', '0px');
  await expect(composer).toBeFocused();
  await page.keyboard.type('back in the composer');
  await expect(composer).toHaveValue('back in the composer');
  // The title bar's button opens it with the keys in the shell as well.
  await page.locator('[data-tour="terminal-toggle"]').click();
  await expect(panel.locator('.xterm-helper-textarea').first()).toBeFocused();
  await page.keyboard.type('echo "button-$((1+1))"');
  await page.keyboard.press('Enter');
  await expect(panel.locator('.xterm-rows')).toContainText('button-2');
  await expect(composer).toHaveValue('back in the composer');
  // The panel's × ends its shells; the shortcut after it opens the panel with a new shell that
  // has the keys, not an empty panel where they go nowhere.
  await panel.getByRole('button', { name: '关闭终端面板' }).click();
  await expect(page.locator('.terminal-panel')).toHaveCSS('height', '0px');
  await composer.click();
  await page.keyboard.press('Control+Backquote');
  await expect(panel.getByRole('tab')).toHaveCount(1);
  await expect(page.getByTestId('terminal-shell-label')).toHaveText('bash');
  await page.keyboard.type('echo "again-$((2+3))"');
  await page.keyboard.press('Enter');
  await expect(panel.locator('.xterm-rows')).toContainText('again-5');
  await expect(composer).toHaveValue('back in the composer');
});

test('terminal mode starts the CLI once, holds the task, and attaches again', async ({ page, backend }) => {
  await ready(page);
  const cli = path.join(backend.root, 'fake-tui');
  writeFileSync(cli, '#!/bin/sh\necho "FAKE TUI READY $*"\nwhile read line; do echo "got:$line"; done\n');
  chmodSync(cli, 0o755);
  expect((await callFromPage(page, 'set_cli_path', { kind: 'claude', value: cli })).err).toBeUndefined();
  const taskId = await taskIn(page, path.join(backend.root, 'projects', 'tui'), 'tui task');

  await page.getByTestId('view-terminal').click();
  const view = page.getByTestId('tui-view');
  await expect(view.locator('.xterm-rows')).toContainText('FAKE TUI READY --model opus --permission-mode default --session-id');
  await expect(page.getByTestId('tui-loading')).toHaveCount(0);
  await view.locator('.xterm').click();
  await page.keyboard.type('ping 一');
  await page.keyboard.press('Enter');
  await expect(view.locator('.xterm-rows')).toContainText('got:ping 一');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'tui-live.png') });

  // Back to the chat: the task is held (draining) and sends refuse.
  const toChat = page.locator('.view-toggle button').first();
  await toChat.click();
  const banner = page.getByTestId('tui-held-banner');
  await expect(banner).toContainText('会话由终端模式持有');
  await expect(banner).toContainText('(终端空闲后将自动结束)');
  const refused = await callFromPage(page, 'send_message', { taskId, parts: [{ kind: 'text', text: 'x' }], displaySegments: [] });
  expect(refused.err).toBe('invalid input: 该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束');
  await page.screenshot({ path: path.join(shots, 'tui-held.png') });

  // Entering again attaches to the same terminal: the earlier screen is still there.
  await banner.getByRole('button', { name: '进入终端' }).click();
  await expect(view.locator('.xterm-rows')).toContainText('got:ping 一');
  expect(((await callFromPage(page, 'task_tui_status', { taskId })).ok as { state: string }).state).toBe('active');

  // Ending it from the banner: the CLI goes and the hold with it.
  await toChat.click();
  await banner.getByRole('button', { name: '立即结束' }).click();
  await page.getByRole('alertdialog').locator('.btn-danger').click();
  await expect(banner).toHaveCount(0);
  expect((await callFromPage(page, 'task_tui_status', { taskId })).ok).toBeNull();
});

test('terminal mode from a draft makes the task first and keeps what the composer held', async ({ page, backend }) => {
  await ready(page);
  const cli = path.join(backend.root, 'fake-tui');
  writeFileSync(cli, '#!/bin/sh\necho "DRAFT TUI $*"\nwhile read line; do :; done\n');
  chmodSync(cli, 0o755);
  expect((await callFromPage(page, 'set_cli_path', { kind: 'claude', value: cli })).err).toBeUndefined();
  await openWorkspace(page, path.join(backend.root, 'projects', 'drafty'));
  await page.locator('.new-task').click();
  const pane = page.locator('[data-testid="pane"].selected');
  await pane.locator('.draft-body label select').first().selectOption({ label: 'drafty' });
  await pane.getByTestId('composer-input').fill('kept for later');
  await pane.getByTestId('view-terminal').click();
  await expect(pane.getByTestId('tui-view').locator('.xterm-rows')).toContainText('DRAFT TUI');
  await expect(page.getByTestId('sidebar').getByTestId('task-row')).toHaveCount(1);
  await pane.locator('.view-toggle button').first().click();
  await expect(pane.getByTestId('composer-input')).toHaveValue('kept for later');
});

test('the side panel’s terminal tile opens a shell as a side tab; its exit closes the tab', async ({ page, backend }) => {
  await ready(page);
  await taskIn(page, path.join(backend.root, 'projects', 'sided'), 'side task');
  await page.getByTestId('file-panel-toggle').click();
  await page.getByTestId('side-terminal-tile').click();
  const tab = page.getByTestId('side-terminal-tab');
  await expect(tab).toContainText('终端 · sided');
  const body = page.getByTestId('file-panel-body').getByTestId('terminal-view');
  await body.locator('.xterm').click();
  await page.keyboard.type('echo side-$((2+3))');
  await page.keyboard.press('Enter');
  await expect(body.locator('.xterm-rows')).toContainText('side-5');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'terminal-side.png') });
  await page.keyboard.type('exit');
  await page.keyboard.press('Enter');
  await expect(tab).toHaveCount(0);
});

test('a terminal link opens on a plain click only: a right click shows its menu and a drag selects', async ({ page, backend }) => {
  await ready(page);
  await taskIn(page, path.join(backend.root, 'projects', 'links'), 'links task');
  await page.keyboard.press('Control+Backquote');
  const panel = page.getByTestId('terminal-panel-body');
  await expect(page.getByTestId('terminal-shell-label')).toHaveText('bash');
  await page.keyboard.type('clear; echo "see http://127.0.0.1:9/a-long-link-path/x"');
  await page.keyboard.press('Enter');
  const link = panel.locator('.xterm-rows > div').filter({ hasText: /^see http/ });
  await expect(link).toHaveCount(1);
  const box = (await link.boundingBox())!;
  // The link starts after "see "; points on it by the row's cell width.
  const cell = box.width / (await link.evaluate((el) => (el.textContent ?? '').length));
  const at = (col: number) => ({ x: box.x + cell * (col + 0.5), y: box.y + box.height / 2 });
  const tabs = page.getByTestId('browser-tab');

  await page.mouse.move(at(10).x, at(10).y);
  await page.mouse.click(at(10).x, at(10).y, { button: 'right' });
  await expect(page.getByTestId('context-menu')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(tabs).toHaveCount(0);

  await page.mouse.move(at(8).x, at(8).y);
  await page.mouse.down();
  await page.mouse.move(at(20).x, at(20).y, { steps: 5 });
  await page.mouse.up();
  await expect(tabs).toHaveCount(0);

  await page.mouse.move(at(12).x, at(12).y);
  await page.mouse.click(at(12).x, at(12).y);
  await expect(tabs).toHaveCount(1);
});
