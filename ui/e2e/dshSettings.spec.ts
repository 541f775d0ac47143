// The DeepSeek Harness page of the settings window and a dsh task's selectors, against the real
// backend and the fake dsh (tests/fakes/dsh/dsh: "--version" and "plugin --profile web add|remove"
// editing the test's web-profile package.json). The fake runs from a folder of its own so that
// dsh's system presets can sit beside it where an npm install puts them. Screenshots go to
// test-results/screenshots.
import { test as base, expect, callFromPage, ready, openWorkspace, startBackend, stopBackend, type Backend } from './fixtures';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_DSH = path.resolve(here, '../../tests/fakes/dsh/dsh');
const FIXTURES = path.resolve(here, '../../tests/fixtures/dsh');
const shots = path.resolve(here, '../test-results/screenshots');

function writePreset(dir: string, id: string, yml: string): void {
  mkdirSync(path.join(dir, id), { recursive: true });
  writeFileSync(path.join(dir, id, 'agent.cordis.yml'), 'name: agent\n');
  writeFileSync(path.join(dir, id, 'preset.yml'), yml);
}

const test = base.extend<{ bin: string; backend: Backend }>({
  bin: async ({}, use) => {
    const bin = mkdtempSync(path.join(tmpdir(), 'tw-dsh-bin-'));
    copyFileSync(FAKE_DSH, path.join(bin, 'dsh'));
    const system = path.join(bin, 'node_modules/@deepseek-ai/dsh/config/agent-presets');
    writePreset(system, 'standard', 'name: Standard\ndescription: The everyday coding agent\norder: 1\n');
    writePreset(system, 'reviewer', 'name: Reviewer\ndescription: Reads and comments only\norder: 2\n');
    try {
      await use(bin);
    } finally {
      rmSync(bin, { recursive: true, force: true });
    }
  },
  backend: async ({ bin }, use) => {
    const b = await startBackend({
      env: {
        PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
        FAKE_DSH_FIXTURES: FIXTURES,
        FAKE_DSH_VERSION: 'dsh/0.4.2 linux-x64 node-v20',
        FAKE_DSH_LOG: path.join(bin, 'log.jsonl'),
      },
    });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
});

async function enableDshBeta(page: import('@playwright/test').Page): Promise<void> {
  await page.evaluate(() => localStorage.setItem('tarnwheel:dsh-beta-enabled', '1'));
  await page.reload();
  await ready(page);
}

test('the DeepSeek Harness page installs and removes plugins, lists presets, and the MCP panel follows the plugin', async ({ page, backend }) => {
  test.setTimeout(60_000);
  const home = path.join(backend.root, 'home');
  writePreset(path.join(home, '.dsh/.agent-presets'), 'mine', 'name: My Agent\ndescription: Only mine\n');
  // A user preset with a system preset's id takes its place.
  writePreset(path.join(home, '.dsh/.agent-presets'), 'reviewer', 'name: My Reviewer\n');
  await ready(page);
  await enableDshBeta(page);

  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-dependenciesDsh').click();
  const dsh = page.getByTestId('settings-page-dependenciesDsh');
  await expect(dsh.getByTestId('dsh-title')).toHaveText('DeepSeek Harness v0.4.2');
  await expect(dsh.getByTestId('dsh-plugins-empty')).toHaveText('尚未安装任何插件。');

  // A blank name cannot be installed; a name starting with "-" is refused before dsh runs.
  await expect(dsh.getByTestId('dsh-install')).toBeDisabled();
  await dsh.getByTestId('dsh-package-input').fill('   ');
  await expect(dsh.getByTestId('dsh-install')).toBeDisabled();
  await dsh.getByTestId('dsh-package-input').fill('-g');
  await dsh.getByTestId('dsh-install').click();
  await expect(page.getByTestId('toast').filter({ hasText: '插件操作失败：invalid input: 非法插件包名: -g' })).toBeVisible();

  await dsh.getByTestId('dsh-package-input').fill('  @deepseek-ai/dsh-mcp-client ');
  await dsh.getByTestId('dsh-install').click();
  const row = dsh.getByTestId('dsh-plugin-row');
  await expect(row).toHaveText(/@deepseek-ai\/dsh-mcp-client@\^1\.0\.0/);
  await expect(dsh.getByTestId('dsh-package-input')).toHaveValue('');
  const manifest = JSON.parse(readFileSync(path.join(home, '.dsh/profiles/web/package.json'), 'utf8'));
  expect(Object.keys(manifest.dependencies)).toEqual(['@deepseek-ai/dsh-mcp-client']);
  await dsh.getByTestId('dsh-package-input').fill('left-pad');
  await dsh.getByTestId('dsh-install').click();
  await expect(row).toHaveCount(2);
  await page.screenshot({ path: path.join(shots, 'dsh-settings-plugins.png') });

  await dsh.getByTestId('dsh-tab-presets').click();
  const cards = dsh.getByTestId('dsh-preset-card');
  await expect(cards).toHaveCount(3);
  await expect(cards.nth(0)).toContainText('Standard');
  await expect(cards.nth(0)).toContainText('系统');
  await expect(cards.nth(0)).toContainText('The everyday coding agent');
  await expect(dsh.locator('[data-id="reviewer"]')).toContainText('My Reviewer');
  await expect(dsh.locator('[data-id="reviewer"]')).toContainText('用户');
  await expect(dsh.locator('[data-id="mine"]')).toContainText('My Agent');
  await page.screenshot({ path: path.join(shots, 'dsh-settings-presets.png') });

  // The MCP page's dsh panel: the client is installed, so dsh manages it.
  await page.getByTestId('settings-tab-mcpServers').click();
  await page.getByTestId('family-tab-dsh').click();
  const panel = page.getByTestId('dsh-feature-mcp');
  await expect(panel).toHaveAttribute('data-state', 'installed');
  await expect(panel).toContainText('由 DeepSeek Harness 内置管理');
  await page.screenshot({ path: path.join(shots, 'dsh-feature-mcp-installed.png') });

  // Removed on the plugins tab (after the confirmation), the panel offers the install again.
  await page.getByTestId('settings-tab-dependenciesDsh').click();
  await dsh.locator('[data-name="@deepseek-ai/dsh-mcp-client"]').getByTestId('dsh-remove').click();
  await page.getByRole('alertdialog').getByRole('button', { name: '移除' }).click();
  await expect(row).toHaveCount(1);
  await expect(row).toContainText('left-pad');
  await page.getByTestId('settings-tab-mcpServers').click();
  await page.getByTestId('family-tab-dsh').click();
  await expect(panel).toHaveAttribute('data-state', 'missing');
  await expect(panel).toContainText('MCP 服务器在 dsh 侧 cordis.patch.yml 配置');
  await page.screenshot({ path: path.join(shots, 'dsh-feature-mcp-missing.png') });
  await panel.getByTestId('dsh-install-mcp').click();
  await expect(panel).toHaveAttribute('data-state', 'installed');

  // Skills and memory are dsh's own.
  await page.getByTestId('settings-tab-skills').click();
  await expect(page.getByTestId('dsh-feature-skills')).toContainText('内置');
  // Installed with its skills built in, dsh has its tab on the skills page, without switches.
  await page.getByTestId('family-tab-dsh').click();
  await expect(page.getByTestId('settings-page-skills')).toHaveAttribute('data-family', 'dsh');
  await expect(page.getByText('DeepSeek Harness 从项目 .dsh/skills 与 .agents/skills、用户级 ~/.dsh/skills 与 ~/.agents/skills 发现技能；dsh 暂不支持单独启停。')).toBeVisible();
  await expect(page.getByTestId('skills-switch')).toHaveCount(0);
  await expect(page.getByTestId('skills-create')).toHaveCount(0);
  await page.getByTestId('settings-tab-memory').click();
  await expect(page.getByTestId('dsh-feature-memory')).toContainText('dsh 通过 AGENTS.md 发现机制提供记忆');
});

test('without dsh the page shows only the missing-CLI card, which leads to Dependencies', async ({ page, backend, bin }) => {
  rmSync(path.join(bin, 'dsh'));
  expect(existsSync(path.join(bin, 'dsh'))).toBe(false);
  await ready(page);
  await enableDshBeta(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-dependenciesDsh').click();
  const dsh = page.getByTestId('settings-page-dependenciesDsh');
  await expect(dsh.getByTestId('dsh-cli-missing')).toContainText('请先在依赖管理中安装 DeepSeek Harness。');
  await expect(dsh.getByTestId('dsh-tab-plugins')).toHaveCount(0);
  // The MCP page offers no dsh tab while dsh is missing.
  await page.getByTestId('settings-tab-mcpServers').click();
  await expect(page.getByTestId('family-tab-claude')).toBeVisible();
  await expect(page.getByTestId('family-tab-dsh')).toHaveCount(0);
  void backend;
});

test('a dsh task keeps its chosen preset, model and permission across a reload', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  await enableDshBeta(page);
  const created = await callFromPage(page, 'create_model_provider', { name: 'DeepSeek Local' });
  const provider = created.ok as Record<string, unknown>;
  const updated = await callFromPage(page, 'update_model_provider', {
    id: provider.id,
    name: 'DeepSeek Local',
    anthropicBaseUrl: '',
    openaiBaseUrl: 'http://127.0.0.1:9/v1',
    responsesBaseUrl: '',
    apiKey: 'sk-local-test',
    models: ['deepseek-chat', 'deepseek-reasoner'],
    modelMap: provider.modelMap ?? {},
    modelContextWindows: {},
    proxyMode: provider.proxyMode ?? 'none',
    proxyUrl: '',
    proxyNoProxy: '',
  });
  expect(updated.err).toBeUndefined();
  if ((updated.ok as { enabled?: boolean }).enabled !== true) {
    expect((await callFromPage(page, 'set_model_provider_enabled', { id: provider.id, enabled: true })).err).toBeUndefined();
  }

  const dir = path.join(backend.root, 'work');
  await openWorkspace(page, dir);
  const workspaces = (await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[];
  const workspace = workspaces.find((w) => w.path === dir)!;
  await callFromPage(page, 'create_task', { workspaceId: workspace.id, title: 'dsh selectors', model: 'opus', effort: 'max', permissionMode: 'default', cliKind: 'claude' });
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'dsh selectors' }).click();
  const bar = page.getByTestId('settings-bar');
  // Switching the family to dsh gives the standard preset and full access.
  await bar.getByTestId('setting-family').selectOption('dsh');
  await expect(bar.getByTestId('setting-dsh-preset')).toHaveText('Standard');
  await expect(bar.getByTestId('setting-dsh-model')).toHaveText('跟随预设');
  await expect(bar.getByTestId('setting-dsh-permission')).toHaveValue('danger-full-access');

  await bar.getByTestId('setting-dsh-preset').click();
  const presets = page.getByTestId('setting-dsh-preset-panel');
  await expect(presets).toContainText('系统预设');
  await expect(presets).toContainText('Reads and comments only');
  await page.screenshot({ path: path.join(shots, 'dsh-selector-presets.png') });
  await presets.getByTestId('dsh-preset-option-reviewer').click();
  await expect(bar.getByTestId('setting-dsh-preset')).toHaveText('Reviewer');

  await bar.getByTestId('setting-dsh-model').click();
  const models = page.getByTestId('setting-dsh-model-panel');
  await expect(models).toContainText('DeepSeek Local');
  await models.getByTestId('dsh-model-search').fill('REASON');
  await expect(models.getByTestId(`dsh-model-option-${provider.id}/deepseek-chat`)).toHaveCount(0);
  await page.screenshot({ path: path.join(shots, 'dsh-selector-models.png') });
  await models.getByTestId(`dsh-model-option-${provider.id}/deepseek-reasoner`).click();
  await expect(bar.getByTestId('setting-dsh-model')).toHaveText('deepseek-reasoner');

  await bar.getByTestId('setting-dsh-permission').selectOption('workspace-write');
  await expect(bar.getByTestId('setting-dsh-permission')).toHaveValue('workspace-write');

  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'dsh selectors' }).click();
  await expect(bar.getByTestId('setting-dsh-preset')).toHaveText('Reviewer');
  await expect(bar.getByTestId('setting-dsh-model')).toHaveText('deepseek-reasoner');
  await expect(bar.getByTestId('setting-dsh-permission')).toHaveValue('workspace-write');
  await page.screenshot({ path: path.join(shots, 'dsh-selectors-after-reload.png') });
  const tasks = (await callFromPage(page, 'list_tasks', { workspaceId: workspace.id })).ok as Array<Record<string, unknown>>;
  const task = tasks.find((t) => t.title === 'dsh selectors')!;
  expect([task.dsh_preset, task.dsh_model, task.dsh_permission]).toEqual(['reviewer', `${provider.id}/deepseek-reasoner`, 'workspace-write']);
});

test('a draft made a dsh task takes the preset and permission chosen on the draft into its first session', async ({ page, backend, bin }) => {
  test.setTimeout(60_000);
  await ready(page);
  await enableDshBeta(page);
  const dir = path.join(backend.root, 'drafted');
  await openWorkspace(page, dir);
  await page.locator('.new-task').click();
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await draft.locator('label select').first().selectOption({ label: 'drafted' });
  await draft.getByTestId('draft-family').selectOption('dsh');
  await expect(draft.getByTestId('draft-dsh-permission')).toHaveValue('danger-full-access');
  await draft.getByTestId('draft-dsh-preset').click();
  await page.getByTestId('dsh-preset-option-reviewer').click();
  await draft.getByTestId('draft-dsh-permission').selectOption('read-only');
  const input = draft.getByTestId('composer-input');
  await input.fill('fixture:text_turn');
  await input.press('Enter');
  const bar = page.getByTestId('settings-bar');
  await expect(bar.getByTestId('setting-dsh-preset')).toHaveText('Reviewer');
  await expect(bar.getByTestId('setting-dsh-permission')).toHaveValue('read-only');
  await expect(page.locator('.task-row .status-dot')).toHaveClass(/status-success/);
  const created = readFileSync(path.join(bin, 'log.jsonl'), 'utf8')
    .trim()
    .split('\n')
    .map((l) => JSON.parse(l) as { kind: string; method?: string; payload?: { agentPreset?: string } })
    .filter((l) => l.method === 'session.create');
  expect(created.map((l) => l.payload?.agentPreset)).toEqual(['reviewer']);
});
