// The hooks settings page against the real backend: Claude Code's settings files in the
// global and project tabs (shared and local-only files), the generic editor's form and raw
// JSON modes; Codex's raw TOML round trip; the Kimi Code and Hermes one-command forms with
// their timeout bounds. Files are read back after each step. Screenshots go to
// test-results/screenshots.
import { test, callFromPage, expect, openWorkspace, ready, startBackend, stopBackend, type Backend } from './fixtures';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

async function openHooks(page: Page, family: string): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-hooks').click();
  await page.getByTestId(`hooks-family-tab-${family}`).click();
  await expect(page.getByTestId('settings-page-hooks')).toHaveAttribute('data-family', family);
}

async function activeWorkspace(page: Page, dir: string): Promise<void> {
  await openWorkspace(page, dir);
  const workspaces = (await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[];
  const ws = workspaces.find((w) => w.path === dir)!;
  await callFromPage(page, 'create_task', { workspaceId: ws.id, title: 'hooks task', model: 'opus', effort: 'max', permissionMode: 'default', cliKind: 'claude' });
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'hooks task' }).click();
}

test('Claude Code: global and project files, form and raw JSON', async ({ page, backend }) => {
  test.setTimeout(60_000);
  const project = path.join(backend.root, 'proj');
  const userFile = path.join(backend.root, 'home/.claude/settings.json');
  await ready(page);
  await openHooks(page, 'claude');
  await expect(page.getByTestId('hooks-tab-project')).toBeDisabled();
  await expect(page.getByTestId('hooks-tab-project')).toHaveAttribute('title', '需先选中某个工作区的任务');
  await expect(page.getByTestId('hooks-empty')).toHaveText('暂无钩子');

  // Form: a command group on Stop.
  await page.getByTestId('hooks-create').click();
  await page.getByTestId('hooks-event').selectOption('Stop');
  await page.getByTestId('hooks-matcher').fill('Bash');
  await page.getByTestId('hook-field-command').fill('echo stop');
  await page.getByTestId('hook-field-timeout').fill('30');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-event-Stop')).toContainText('Stop (1)');
  expect(JSON.parse(readFileSync(userFile, 'utf8')).hooks).toEqual({ Stop: [{ matcher: 'Bash', hooks: [{ type: 'command', command: 'echo stop', timeout: 30 }] }] });

  // Raw JSON: edited as text, then back in the form; saved as an edit.
  await page.getByTestId('hooks-edit').click();
  await page.getByTestId('hooks-mode-raw').click();
  const raw = page.getByTestId('hooks-raw');
  await expect(raw).toHaveValue(/"command": "echo stop"/);
  await raw.fill('{"matcher": "Edit", "hooks": [{"type": "prompt", "prompt": "check"}]}');
  await page.getByTestId('hooks-mode-form').click();
  await expect(page.getByTestId('hooks-matcher')).toHaveValue('Edit');
  await expect(page.getByTestId('hooks-action-type')).toHaveValue('prompt');
  await page.getByTestId('hooks-mode-raw').click();
  await raw.fill('[');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-error')).toContainText('invalid input: 解析 JSON 失败: ');
  await raw.fill('{"matcher": "Edit", "hooks": [{"type": "prompt", "prompt": "check"}]}');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-group')).toContainText('Edit');
  await expect(page.getByTestId('hooks-group')).toContainText('prompt');
  expect(JSON.parse(readFileSync(userFile, 'utf8')).hooks.Stop).toEqual([{ matcher: 'Edit', hooks: [{ type: 'prompt', prompt: 'check' }] }]);

  // Project tab: the local-only file.
  await page.getByTestId('settings-nav').getByRole('button', { name: '返回工作区' }).click();
  await activeWorkspace(page, project);
  await openHooks(page, 'claude');
  await page.getByTestId('hooks-tab-project').click();
  await page.getByTestId('hooks-project-local').click();
  await page.getByTestId('hooks-create').click();
  await page.getByTestId('hooks-event').selectOption('PreToolUse');
  await page.getByTestId('hook-field-command').fill('echo local');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-group')).toHaveAttribute('data-id', 'project_local::PreToolUse::0');
  expect(JSON.parse(readFileSync(path.join(project, '.claude/settings.local.json'), 'utf8')).hooks.PreToolUse[0].hooks[0].command).toBe('echo local');
  await page.getByTestId('hooks-project-shared').click();
  await expect(page.getByTestId('hooks-empty')).toBeVisible();
  await page.getByTestId('hooks-project-local').click();
  await page.screenshot({ path: path.join(shots, 'hooks-claude-local.png') });
  await page.getByTestId('hooks-delete').click();
  await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click();
  await expect(page.getByTestId('hooks-empty')).toBeVisible();
});

test('Codex: the raw TOML round trip', async ({ page, backend }) => {
  const config = path.join(backend.root, 'home/.codex/config.toml');
  await ready(page);
  await openHooks(page, 'codex');
  await page.getByTestId('hooks-create').click();
  await expect(page.getByTestId('hooks-mode-raw')).toHaveText('原始 TOML');
  await page.getByTestId('hooks-event').selectOption('PreToolUse');
  await page.getByTestId('hook-field-command').fill('echo one');
  await page.getByTestId('hooks-mode-raw').click();
  const raw = page.getByTestId('hooks-raw');
  await expect(raw).toHaveValue(/\[group\]/);
  await expect(raw).toHaveValue(/\[\[group\.hooks\]\]/);
  await raw.fill((await raw.inputValue()).replace('echo one', 'echo two'));
  await page.getByTestId('hooks-mode-form').click();
  await expect(page.getByTestId('hook-field-command')).toHaveValue('echo two');
  await page.getByTestId('hooks-mode-raw').click();
  await raw.fill('matcher = "x"\n');
  await page.getByTestId('hooks-mode-form').click();
  await expect(page.getByTestId('hooks-error')).toHaveText('invalid input: 缺少 [group] 表(请勿删除这一行标题)');
  await raw.fill('[group]\n[[group.hooks]]\ntype = "command"\ncommand = "echo three"\ntimeout = 5\n');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-event-PreToolUse')).toBeVisible();
  const toml = readFileSync(config, 'utf8');
  expect(toml).toContain('[[hooks.PreToolUse]]');
  expect(toml).toContain('echo three');
  await page.screenshot({ path: path.join(shots, 'hooks-codex.png') });
});

test('Kimi Code and Hermes: one command, timeout bounds', async ({ page, backend }) => {
  await ready(page);
  await page.evaluate(() => localStorage.setItem('tarnwheel:hermes-beta-enabled', '1'));
  await page.reload();
  await ready(page);
  await openHooks(page, 'kimi');
  await expect(page.getByTestId('hooks-tab-user')).toHaveCount(0);
  await page.getByTestId('hooks-create').click();
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-error')).toHaveText('event 不能为空');
  await page.getByTestId('hooks-event').selectOption('Stop');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-error')).toHaveText('命令不能为空');
  await page.getByTestId('hooks-command').fill('echo kimi');
  for (const bad of ['0', '601']) {
    await page.getByTestId('hooks-timeout').fill(bad);
    await page.getByTestId('hooks-submit').click();
    await expect(page.getByTestId('hooks-error')).toHaveText('超时须在 1-600 之间');
  }
  await page.getByTestId('hooks-timeout').fill('600');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-group')).toHaveAttribute('data-id', 'kimi::Stop::0');
  expect(readFileSync(path.join(backend.root, 'home/.kimi-code/config.toml'), 'utf8')).toContain('echo kimi');

  await page.getByTestId('hooks-family-tab-hermes').click();
  await page.getByTestId('hooks-create').click();
  await page.getByTestId('hooks-event').selectOption('pre_tool_call');
  await expect(page.getByTestId('hooks-matcher')).toBeVisible();
  await page.getByTestId('hooks-matcher').fill('terminal');
  await page.getByTestId('hooks-event').selectOption('on_session_start');
  await expect(page.getByTestId('hooks-matcher')).toHaveCount(0);
  await page.getByTestId('hooks-command').fill('echo hermes');
  await page.getByTestId('hooks-timeout').fill('301');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-error')).toHaveText('超时须在 1-300 之间(hermes 上限 300 秒)');
  await page.getByTestId('hooks-timeout').fill('300');
  await page.getByTestId('hooks-submit').click();
  await expect(page.getByTestId('hooks-group')).toBeVisible();
  const yaml = readFileSync(path.join(backend.root, 'home/.hermes/config.yaml'), 'utf8');
  expect(yaml).toContain('echo hermes');
  expect(yaml).not.toContain('terminal');
  await page.screenshot({ path: path.join(shots, 'hooks-hermes.png') });
});

const FAKE_CLAUDE_DIR = path.resolve(here, '../../tests/fakes/claude_plugins');

const pluginTest = test.extend<{ backend: Backend }>({
  backend: async ({}, use) => {
    const pluginDir = path.join(process.env.TMPDIR ?? '/tmp', `tw-e2e-plugin-${process.pid}-${Date.now()}`);
    mkdirSync(path.join(pluginDir, 'hooks'), { recursive: true });
    writeFileSync(path.join(pluginDir, 'hooks/hooks.json'), JSON.stringify({ hooks: { Stop: [{ matcher: 'Bash', hooks: [{ type: 'command', command: 'echo fmt' }] }] } }));
    const b = await startBackend({ env: { PATH: `${FAKE_CLAUDE_DIR}:${process.env.PATH ?? '/usr/bin:/bin'}`, FAKE_CLAUDE_PLUGIN_DIR: pluginDir } });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
      rmSync(pluginDir, { recursive: true, force: true });
    }
  },
});

pluginTest('Claude Code: the plugin tab lists plugin groups read-only', async ({ page, backend }) => {
  void backend;
  await ready(page);
  await openHooks(page, 'claude');
  await expect(page.getByTestId('hooks-empty')).toBeVisible();
  await page.getByTestId('hooks-tab-plugin').click();
  const row = page.getByTestId('hooks-group');
  await expect(row).toHaveAttribute('data-id', 'plugin_fmt::Stop::0');
  await expect(row).toContainText('插件：fmt');
  await expect(row).toHaveAttribute('data-editable', 'false');
  await expect(row.getByTestId('hooks-edit')).toHaveCount(0);
  await expect(row.getByTestId('hooks-delete')).toHaveCount(0);
  await expect(page.getByTestId('hooks-create')).toHaveCount(0);
  await page.screenshot({ path: path.join(shots, 'hooks-claude-plugins.png') });
  await page.getByTestId('hooks-family-tab-qoder').click();
  await page.getByTestId('hooks-tab-plugin').click();
  await expect(page.getByTestId('hooks-empty')).toHaveText('暂无钩子');
});
