// The Pi view of the hooks settings page against the real backend and the fake `pi` of
// tests/fakes/pi_packages: closed while the pi-hooks package is missing, then a user group
// created, edited and deleted in Pi's settings.json. Also the gates of the MCP and sub-agent
// pages. Screenshots go to test-results/screenshots.
import { test as base, callFromPage, expect, openWorkspace, ready, startBackend, stopBackend, type Backend } from './fixtures';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_PI_DIR = path.resolve(here, '../../tests/fakes/pi_packages');
const shots = path.resolve(here, '../test-results/screenshots');

const test = base.extend<{ backend: Backend }>({
  backend: async ({}, use) => {
    const b = await startBackend({ env: { PATH: `${FAKE_PI_DIR}:${process.env.PATH ?? '/usr/bin:/bin'}` } });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
});

test('the hooks page manages pi-hooks groups behind the package gate', async ({ page, backend }) => {
  test.setTimeout(60_000);
  const agent = path.join(backend.root, 'home/.pi/agent');
  const settingsFile = path.join(agent, 'settings.json');
  const readSettings = () => JSON.parse(readFileSync(settingsFile, 'utf8'));
  await ready(page);
  await page.evaluate(() => localStorage.setItem('tarnwheel:pi-beta-enabled', '1'));
  await page.reload();
  await ready(page);
  await page.getByTestId('settings-button').click();

  // The pages whose Pi content comes later show the same gate.
  await page.getByTestId('settings-tab-mcpServers').click();
  await page.getByTestId('family-tab-pi').click();
  await expect(page.getByTestId('pi-gate-mcp')).toHaveText('需要先安装 pi-mcp-adapter。 前往 Pi Package');
  await page.getByTestId('settings-tab-subagents').click();
  await expect(page.getByTestId('pi-gate-subagents')).toContainText('需要先安装 pi-subagents。');

  // Without the tested package the view stays closed and points at the package's card.
  await page.getByTestId('settings-tab-hooks').click();
  await page.getByTestId('hooks-family-tab-pi').click();
  const panel = page.getByTestId('pi-hooks-panel');
  await expect(panel).toContainText('~/.pi/agent/settings.json');
  await expect(panel.getByTestId('pi-hooks-gate')).toContainText('需要先安装 @tarnwheel/pi-hooks。');
  await expect(panel.getByTestId('pi-hook-add')).toHaveCount(0);
  await page.screenshot({ path: path.join(shots, 'pi-hooks-gate.png') });
  await panel.getByTestId('pi-go-packages').click();
  await expect(page.getByTestId('settings-page-dependenciesPi')).toHaveAttribute('data-pi-section', 'supported');

  const pkg = path.join(agent, 'npm/node_modules/@tarnwheel/pi-hooks');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ version: '0.0.2' }));
  writeFileSync(settingsFile, JSON.stringify({ theme: 'dark', packages: ['npm:@tarnwheel/pi-hooks@0.0.2'] }));
  await page.getByTestId('settings-tab-hooks').click();
  await page.getByTestId('hooks-family-tab-pi').click();
  await expect(panel).toHaveAttribute('data-gate', 'open');
  await expect(panel.getByTestId('pi-hooks-empty')).toBeVisible();

  // The editor offers only what pi-hooks runs.
  await panel.getByTestId('pi-hook-add').click();
  const editor = panel.getByTestId('pi-hook-editor');
  await expect(editor.getByTestId('pi-hook-scope').locator('option')).toHaveText(['用户', '项目']);
  await expect(editor.getByTestId('pi-hook-scope').locator('option[value="projectShared"]')).toBeDisabled();
  await expect(editor.getByTestId('pi-hook-event').locator('option')).toHaveText([
    'SessionStart',
    'SessionEnd',
    'UserPromptSubmit',
    'PreToolUse',
    'PostToolUse',
    'PostToolUseFailure',
    'PreCompact',
    'PostCompact',
    'Stop',
  ]);
  await expect(editor.getByTestId('pi-hook-action-type').locator('option')).toHaveText(['command']);
  for (const label of ['Command', 'Timeout (s)', 'Async', 'If']) await expect(editor).toContainText(label);

  // A blank command is refused by the backend, with its text.
  await editor.getByTestId('pi-hook-event').selectOption('PreToolUse');
  await editor.getByTestId('pi-hook-save').click();
  await expect(page.getByTestId('toast').filter({ hasText: '保存 Pi 钩子失败：invalid input: command 动作必须填写 command 字段' })).toBeVisible();

  await editor.getByTestId('pi-hook-matcher').fill('bash');
  await editor.getByTestId('pi-hook-command').fill('echo checked');
  await editor.getByTestId('pi-hook-timeout').fill('5');
  await editor.getByTestId('pi-hook-async').check();
  await editor.getByTestId('pi-hook-if').fill('Bash(git *)');
  await page.screenshot({ path: path.join(shots, 'pi-hooks-editor.png') });
  await editor.getByTestId('pi-hook-save').click();
  await expect(editor).toHaveCount(0);
  const groups = panel.getByTestId('pi-hook-group');
  await expect(groups).toHaveCount(1);
  await expect(groups.first()).toHaveAttribute('data-id', 'user::PreToolUse::0');
  await expect(groups.first()).toContainText('PreToolUse');
  await expect(groups.first()).toContainText('echo checked');
  await expect(groups.first()).toContainText('用户');
  let saved = readSettings();
  expect(saved.theme).toBe('dark');
  expect(saved.packages).toEqual(['npm:@tarnwheel/pi-hooks@0.0.2']);
  expect(saved.hooks).toEqual({ PreToolUse: [{ matcher: 'bash', hooks: [{ type: 'command', command: 'echo checked', timeout: 5, async: true, if: 'Bash(git *)' }] }] });
  await page.screenshot({ path: path.join(shots, 'pi-hooks-listed.png') });

  // Editing keeps the group in place; a member the editor does not show survives.
  saved.hooks.PreToolUse[0].hooks[0].statusMessage = 'checking';
  writeFileSync(settingsFile, JSON.stringify(saved));
  await page.getByTestId('settings-tab-memory').click();
  await page.getByTestId('settings-tab-hooks').click();
  await page.getByTestId('hooks-family-tab-pi').click();
  await expect(groups).toHaveCount(1);
  await groups.first().getByTestId('pi-hook-edit').click();
  await expect(editor.getByTestId('pi-hook-scope')).toBeDisabled();
  await editor.getByTestId('pi-hook-timeout').fill('');
  await editor.getByTestId('pi-hook-save').click();
  await expect(editor).toHaveCount(0);
  saved = readSettings();
  expect(saved.hooks.PreToolUse[0].hooks[0]).toEqual({ type: 'command', command: 'echo checked', async: true, if: 'Bash(git *)', statusMessage: 'checking' });

  // Deleting asks first, then leaves the rest of the file alone.
  await groups.first().getByTestId('pi-hook-delete').click();
  await expect(page.getByRole('alertdialog')).toContainText('确定删除 PreToolUse 钩子组？');
  await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click();
  await expect(groups).toHaveCount(0);
  await expect(panel.getByTestId('pi-hooks-empty')).toBeVisible();
  saved = readSettings();
  expect(saved.theme).toBe('dark');
  expect(saved.packages).toEqual(['npm:@tarnwheel/pi-hooks@0.0.2']);
  expect(saved.hooks?.PreToolUse ?? []).toEqual([]);
  await page.screenshot({ path: path.join(shots, 'pi-hooks-deleted.png') });
});

test('a project group goes to the workspace\'s .pi/settings.json', async ({ page, backend }) => {
  test.setTimeout(60_000);
  const agent = path.join(backend.root, 'home/.pi/agent');
  const pkg = path.join(agent, 'npm/node_modules/@tarnwheel/pi-hooks');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ version: '0.0.2' }));
  writeFileSync(path.join(agent, 'settings.json'), JSON.stringify({ packages: ['npm:@tarnwheel/pi-hooks@0.0.2'] }));
  const project = path.join(backend.root, 'proj');
  await ready(page);
  await page.evaluate(() => localStorage.setItem('tarnwheel:pi-beta-enabled', '1'));
  await page.reload();
  await ready(page);
  await openWorkspace(page, project);
  const workspaces = (await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[];
  const workspace = workspaces.find((w) => w.path === project)!;
  await callFromPage(page, 'create_task', { workspaceId: workspace.id, title: 'pi hooks', model: 'opus', effort: 'max', permissionMode: 'default', cliKind: 'claude' });
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'pi hooks' }).click();
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-hooks').click();
  await page.getByTestId('hooks-family-tab-pi').click();
  const panel = page.getByTestId('pi-hooks-panel');
  await expect(panel).toHaveAttribute('data-gate', 'open');

  await panel.getByTestId('pi-hook-add').click();
  const editor = panel.getByTestId('pi-hook-editor');
  await editor.getByTestId('pi-hook-scope').selectOption('projectShared');
  await editor.getByTestId('pi-hook-event').selectOption('Stop');
  await editor.getByTestId('pi-hook-command').fill('echo project');
  await editor.getByTestId('pi-hook-action-add').click();
  await editor.getByTestId('pi-hook-command').nth(1).fill('echo second');
  await editor.getByTestId('pi-hook-save').click();
  const group = panel.locator('[data-testid="pi-hook-group"][data-scope="projectShared"]');
  await expect(group).toContainText('项目');
  await expect(group.getByTestId('pi-hook-action')).toHaveText(['echo project', 'echo second']);
  const file = path.join(project, '.pi/settings.json');
  expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual({
    hooks: { Stop: [{ hooks: [{ type: 'command', command: 'echo project' }, { type: 'command', command: 'echo second' }] }] },
  });
  expect(JSON.parse(readFileSync(path.join(agent, 'settings.json'), 'utf8')).hooks).toBeUndefined();
  await page.screenshot({ path: path.join(shots, 'pi-hooks-project.png') });

  await group.getByTestId('pi-hook-delete').click();
  await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click();
  await expect(group).toHaveCount(0);
  expect(existsSync(file)).toBe(true);
  expect(JSON.parse(readFileSync(file, 'utf8')).hooks?.Stop ?? []).toEqual([]);
});
