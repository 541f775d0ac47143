// The MCP servers settings page against the real backend: Claude Code without a workspace
// (switches need one), Qoder in a workspace (its .mcp.json, a failed switch put back),
// Codex (user level only, config.toml) and the Pi tab behind its package gate. Form and
// JSON create, edit and delete; the files are read back after each step. Screenshots go to
// test-results/screenshots.
import { test, callFromPage, expect, openWorkspace, ready, startBackend, stopBackend, type Backend } from './fixtures';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

async function openMcp(page: Page, family: string): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-mcpServers').click();
  await page.getByTestId(`family-tab-${family}`).click();
  await expect(page.getByTestId('settings-page-mcpServers')).toHaveAttribute('data-family', family);
}

/** Opens `dir` as a workspace and makes it the active one through a task in it. */
async function activeWorkspace(page: Page, dir: string): Promise<number> {
  await openWorkspace(page, dir);
  const workspaces = (await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[];
  const ws = workspaces.find((w) => w.path === dir)!;
  await callFromPage(page, 'create_task', { workspaceId: ws.id, title: 'mcp task', model: 'opus', effort: 'max', permissionMode: 'default', cliKind: 'claude' });
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'mcp task' }).click();
  return ws.id;
}

test('Claude Code without a workspace: form and JSON create, edit, delete; switches need a workspace', async ({ page, backend }) => {
  const claudeJson = path.join(backend.root, 'home/.claude.json');
  const read = () => JSON.parse(readFileSync(claudeJson, 'utf8'));
  await ready(page);
  await openMcp(page, 'claude');
  await expect(page.getByTestId('mcp-empty')).toHaveText('没有匹配的 MCP 服务器');
  await expect(page.getByText('管理 Claude Code 的 MCP 服务器配置（用户级与工作区级）。')).toBeVisible();
  await expect(page.getByTestId('mcp-applies-when')).toHaveText('改动从下一轮起对已打开的任务生效。');

  // Form: a stdio server; the workspace scope is not offered without a workspace.
  await page.getByTestId('mcp-create').click();
  await expect(page.getByTestId('mcp-scope-workspace')).toBeDisabled();
  await expect(page.getByTestId('mcp-scope-workspace')).toHaveAttribute('title', '需先选中某个工作区的任务');
  await page.getByTestId('mcp-save').click();
  await expect(page.getByTestId('mcp-form-error')).toHaveText('请填写名称');
  await page.getByTestId('mcp-name').fill('memory');
  await page.getByTestId('mcp-command').fill(' npx ');
  await page.getByTestId('mcp-args').fill('-y   @modelcontextprotocol/server-memory');
  await page.getByTestId('mcp-env-toggle').click();
  await page.getByTestId('mcp-env').fill('[1]');
  await page.getByTestId('mcp-save').click();
  await expect(page.getByTestId('mcp-form-error')).toHaveText('环境变量必须是 JSON 对象');
  await page.getByTestId('mcp-env').fill('{"K":"v"}');
  await page.getByTestId('mcp-save').click();
  const row = page.getByTestId('mcp-row-user|memory');
  await expect(row).toContainText('stdio · npx -y @modelcontextprotocol/server-memory');
  await expect(row).toContainText('用户');
  expect(read().mcpServers.memory).toEqual({ type: 'stdio', command: 'npx', args: ['-y', '@modelcontextprotocol/server-memory'], env: { K: 'v' } });
  await expect(row.getByTestId('mcp-switch')).toBeDisabled();
  await expect(row.getByTestId('mcp-switch')).toHaveAttribute('title', '需先选中某个工作区的任务才能启停');

  // JSON: a pasted server under "mcpServers"; two servers are refused.
  await page.getByTestId('mcp-create').click();
  await page.getByTestId('mcp-tab-json').click();
  await page.getByTestId('mcp-json').fill('{"mcpServers":{"a":{},"b":{}}}');
  await page.getByTestId('mcp-save').click();
  await expect(page.getByTestId('mcp-form-error')).toHaveText('请提供且仅提供一个 server 配置');
  await page.getByTestId('mcp-json').fill('{"mcpServers":{"remote":{"type":"http","url":"https://example.com/mcp"}}}');
  await page.getByTestId('mcp-save').click();
  await expect(page.getByTestId('mcp-row-user|remote')).toContainText('http · https://example.com/mcp');

  // Edit in JSON: another key still updates the edited server; the backend's check shows.
  await page.getByTestId('mcp-row-user|remote').getByTestId('mcp-edit').click();
  await expect(page.getByTestId('mcp-name')).toHaveAttribute('readonly', '');
  await page.getByTestId('mcp-tab-json').click();
  await page.getByTestId('mcp-json').fill('{"other":{"type":"sse","url":"  "}}');
  await page.getByTestId('mcp-save').click();
  await expect(page.getByTestId('mcp-form-error')).toHaveText('invalid input: sse 类型必须填写 URL');
  await page.getByTestId('mcp-json').fill('{"other":{"type":"sse","url":"https://example.com/sse"}}');
  await page.getByTestId('mcp-save').click();
  await expect(page.getByTestId('mcp-row-user|remote')).toContainText('sse · https://example.com/sse');
  expect(Object.keys(read().mcpServers).sort()).toEqual(['memory', 'remote']);

  // Search, then delete with the confirmation.
  await page.getByTestId('mcp-search').fill(' MEM ');
  await expect(page.locator('[data-testid^="mcp-row-"]')).toHaveCount(1);
  await page.screenshot({ path: path.join(shots, 'mcp-claude.png') });
  await page.getByTestId('mcp-search').fill('');
  await page.getByTestId('mcp-row-user|remote').getByTestId('mcp-delete').click();
  await expect(page.getByRole('alertdialog')).toContainText('确定删除「remote」？此操作不可撤销。');
  await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click();
  await expect(page.getByTestId('mcp-row-user|remote')).toHaveCount(0);
  expect(Object.keys(read().mcpServers)).toEqual(['memory']);
});

test('Qoder in a workspace: the workspace file, and a failed switch is put back', async ({ page, backend }) => {
  const project = path.join(backend.root, 'proj');
  await ready(page);
  await activeWorkspace(page, project);
  await openMcp(page, 'qoder');
  await page.getByTestId('mcp-create').click();
  await page.getByTestId('mcp-scope-workspace').click();
  await page.getByTestId('mcp-transport').selectOption('http');
  await page.getByTestId('mcp-name').fill('ws-server');
  await page.getByTestId('mcp-url').fill('http://127.0.0.1:9/mcp');
  await page.getByTestId('mcp-save').click();
  const row = page.getByTestId('mcp-row-workspace|ws-server');
  await expect(row).toContainText('工作区');
  const file = path.join(project, '.mcp.json');
  expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual({ mcpServers: { 'ws-server': { type: 'http', url: 'http://127.0.0.1:9/mcp' } } });

  await row.getByTestId('mcp-switch').click();
  await expect(row).toHaveAttribute('data-enabled', 'false');
  // The switch flips at once and is put back if the write fails: the file follows it.
  await expect.poll(() => JSON.parse(readFileSync(file, 'utf8')).mcpServers['ws-server'].enabled).toBe(false);

  // The server disappears behind the page's back: the switch fails and flips back.
  writeFileSync(file, JSON.stringify({ mcpServers: {} }));
  await row.getByTestId('mcp-switch').click();
  await expect(page.getByText('切换失败：invalid input: MCP 不存在: ws-server')).toBeVisible();
  await expect(row).toHaveAttribute('data-enabled', 'false');
  await expect(row.getByTestId('mcp-switch')).not.toBeChecked();

  // Kimi Code lists the same workspace file.
  writeFileSync(file, JSON.stringify({ mcpServers: { shared: { type: 'stdio', command: 'x' } } }));
  await page.getByTestId('family-tab-kimi').click();
  await expect(page.getByTestId('mcp-row-workspace|shared')).toBeVisible();
});

test('Qoder local scope: the file qodercli mcp add writes, labelled as local', async ({ page, backend }) => {
  const project = path.join(backend.root, 'proj');
  await ready(page);
  await activeWorkspace(page, project);
  await openMcp(page, 'qoder');
  await page.getByTestId('mcp-create').click();
  await page.getByTestId('mcp-scope-local').click();
  await page.getByTestId('mcp-transport').selectOption('http');
  await page.getByTestId('mcp-name').fill('mine');
  await page.getByTestId('mcp-url').fill('http://127.0.0.1:9/mcp');
  await page.getByTestId('mcp-save').click();
  const row = page.getByTestId('mcp-row-local|mine');
  await expect(row).toContainText('本地');
  const file = path.join(project, '.qoder', 'settings.local.json');
  expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual({ mcpServers: { mine: { type: 'http', url: 'http://127.0.0.1:9/mcp' } } });
  // Only Qoder has the scope.
  await page.getByTestId('family-tab-kimi').click();
  await page.getByTestId('mcp-create').click();
  await expect(page.getByTestId('mcp-scope-local')).toHaveCount(0);
});

test('Codex: user level only, written to config.toml', async ({ page, backend }) => {
  const project = path.join(backend.root, 'proj');
  const codexHome = path.join(backend.root, 'home/.codex');
  await ready(page);
  await activeWorkspace(page, project);
  await openMcp(page, 'codex');
  await expect(page.getByText('管理 Codex CLI 的 MCP 服务器配置（仅用户级）。')).toBeVisible();
  await page.getByTestId('mcp-create').click();
  await expect(page.getByTestId('mcp-scope-workspace')).toBeDisabled();
  await page.getByTestId('mcp-name').fill('fs');
  await page.getByTestId('mcp-command').fill('npx');
  await page.getByTestId('mcp-args').fill('-y pkg');
  await page.getByTestId('mcp-save').click();
  const row = page.getByTestId('mcp-row-user|fs');
  await expect(row).toContainText('stdio · npx -y pkg');
  expect(readFileSync(path.join(codexHome, 'config.toml'), 'utf8')).toContain('[mcp_servers.fs]');
  await row.getByTestId('mcp-switch').click();
  await expect(row).toHaveAttribute('data-enabled', 'false');
  await expect.poll(() => readFileSync(path.join(codexHome, 'config.toml'), 'utf8')).toContain('enabled = false');
  rmSync(path.join(codexHome, 'config.toml'));
  await page.getByTestId('mcp-refresh').click();
  await expect(page.getByTestId('mcp-empty')).toBeVisible();
});

const FAKE_PI_DIR = path.resolve(here, '../../tests/fakes/pi_packages');
const FAKE_MCP = path.resolve(here, '../../tests/fakes/mcp/stdio_server.py');

const piTest = test.extend<{ backend: Backend }>({
  backend: async ({}, use) => {
    const b = await startBackend({ env: { PATH: `${FAKE_PI_DIR}:${process.env.PATH ?? '/usr/bin:/bin'}` } });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
});

piTest('the Pi tab: behind its package gate, then servers probed for health', async ({ page, backend }) => {
  test.setTimeout(60_000);
  const agent = path.join(backend.root, 'home/.pi/agent');
  await ready(page);
  await openMcp(page, 'claude');
  await expect(page.getByTestId('family-tab-pi')).toHaveCount(0);
  await expect(page.getByTestId('family-tab-hermes')).toHaveCount(0);
  await page.evaluate(() => {
    localStorage.setItem('tarnwheel:pi-beta-enabled', '1');
    localStorage.setItem('tarnwheel:hermes-beta-enabled', '1');
  });
  await page.reload();
  await ready(page);
  await openMcp(page, 'pi');
  await expect(page.getByTestId('family-tabs').getByRole('tab')).toHaveText(['Claude CLI', 'Codex CLI', 'OpenCode CLI', 'Kimi Code', 'Qoder CLI', 'Hermes', 'Pi']);
  await expect(page.getByTestId('pi-gate-mcp')).toContainText('需要先安装 pi-mcp-adapter。');
  await expect(page.getByTestId('mcp-list')).toHaveCount(0);
  await page.screenshot({ path: path.join(shots, 'mcp-pi-gate.png') });

  // With the tested adapter installed the list shows; two servers written as Pi keeps them.
  const pkg = path.join(agent, 'npm/node_modules/pi-mcp-adapter');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ version: '2.18.0' }));
  writeFileSync(path.join(agent, 'settings.json'), JSON.stringify({ packages: ['npm:pi-mcp-adapter@2.18.0'] }));
  writeFileSync(
    path.join(agent, 'mcp.json'),
    JSON.stringify({ mcpServers: { good: { command: 'python3', args: [FAKE_MCP, 'json'], lifecycle: 'lazy' }, gone: { command: 'python3', args: [FAKE_MCP, 'exit'] } } }),
  );
  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('settings-tab-mcpServers').click();
  await expect(page.getByTestId('pi-section-mcp')).toHaveAttribute('data-gate', 'open');
  const good = page.getByTestId('mcp-row-user|good');
  await expect(good).toContainText('stdio · python3');
  await good.getByTestId('mcp-health-check').click();
  await expect(good.getByTestId('mcp-health')).toHaveText(/正常 \d+ms/);
  const gone = page.getByTestId('mcp-row-user|gone');
  await gone.getByTestId('mcp-health-check').click();
  await expect(gone.getByTestId('mcp-health')).toContainText('运行失败: MCP 进程提前退出');
  await gone.getByTestId('mcp-switch').click();
  await expect(gone).toHaveAttribute('data-enabled', 'false');
  await expect.poll(() => JSON.parse(readFileSync(path.join(agent, 'mcp.json'), 'utf8')).mcpServers.gone.disabled).toBe(true);
  await gone.getByTestId('mcp-health-check').click();
  await expect(gone.getByTestId('mcp-health')).toContainText('MCP 已禁用');
  expect(JSON.parse(readFileSync(path.join(agent, 'mcp.json'), 'utf8')).mcpServers.good.lifecycle).toBe('lazy');
  await page.screenshot({ path: path.join(shots, 'mcp-pi-health.png') });
});
