// The Pi settings page against the real backend, the fake `pi` of tests/fakes/pi_packages
// (it edits the settings files as `pi install|remove` does) and the loopback npm registry of
// tests/fakes/npm_registry.py for the update hints. Screenshots go to
// test-results/screenshots.
import { test as base, expect, ready, startBackend, stopBackend, type Backend } from './fixtures';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_PI_DIR = path.resolve(here, '../../tests/fakes/pi_packages');
const REGISTRY = path.resolve(here, '../../tests/fakes/npm_registry.py');
const shots = path.resolve(here, '../test-results/screenshots');

interface Registry {
  url: string;
  proc: ChildProcess;
}

async function startRegistry(dir: string, config: unknown): Promise<Registry> {
  const file = path.join(dir, 'registry.json');
  writeFileSync(file, JSON.stringify(config));
  const proc = spawn('python3', [REGISTRY, file], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('registry did not start')), 10_000);
    readline.createInterface({ input: proc.stdout! }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.replace('PORT ', '').trim());
    });
  });
  return { url: `http://127.0.0.1:${port}/`, proc };
}

const test = base.extend<{ registry: Registry; backend: Backend }>({
  registry: async ({}, use) => {
    const dir = mkdtempSync(path.join(tmpdir(), 'tw-pi-registry-'));
    const r = await startRegistry(dir, {
      answers: {
        'pi-mcp-adapter': { body: JSON.stringify({ 'dist-tags': { latest: '2.19.0' } }) },
        'pi-subagents': { body: JSON.stringify({ 'dist-tags': { latest: '0.40.0' } }) },
        'pi-hermes-memory': { status: 404 },
      },
    });
    try {
      await use(r);
    } finally {
      r.proc.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    }
  },
  backend: async ({ registry }, use) => {
    const b = await startBackend({
      env: {
        PATH: `${FAKE_PI_DIR}:${process.env.PATH ?? '/usr/bin:/bin'}`,
        npm_config_registry: registry.url,
      },
    });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
});

test('the Pi page shows the features with npm hints, and the "全部" tab lists, filters and installs packages', async ({ page, backend }) => {
  test.setTimeout(60_000);
  const agent = path.join(backend.root, 'home/.pi/agent');
  const mcp = path.join(agent, 'npm/node_modules/pi-mcp-adapter');
  mkdirSync(path.join(mcp, 'extensions'), { recursive: true });
  writeFileSync(path.join(mcp, 'package.json'), JSON.stringify({ version: '2.18.0', pi: { extensions: ['./extensions'], skills: ['./skills/a', './skills/b'] } }));
  const local = path.join(backend.root, 'my-skills');
  mkdirSync(path.join(local, 'skills'), { recursive: true });
  writeFileSync(path.join(agent, 'settings.json'), JSON.stringify({ theme: 'dark', packages: ['npm:pi-mcp-adapter@2.18.0', { source: local, note: 'mine' }] }));

  await ready(page);
  await page.evaluate(() => localStorage.setItem('tarnwheel:pi-beta-enabled', '1'));
  await page.reload();
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-dependenciesPi').click();
  const pi = page.getByTestId('settings-page-dependenciesPi');
  await expect(pi.getByTestId('pi-title')).toHaveText('Pi v0.73.1');
  await expect(pi.getByTestId('pi-bridge')).toContainText('权限拦截 · 已支持');

  // Feature cards: the MCP package is installed at the tested version; npm has a newer one.
  const card = (id: string) => pi.locator(`[data-testid="pi-feature-card"][data-feature="${id}"]`);
  await expect(card('mcp')).toHaveAttribute('data-state', 'installed');
  await expect(card('mcp')).toContainText('已安装');
  await expect(card('mcp')).toContainText('TarnWhel 已测试版本：2.18.0');
  await expect(card('mcp').getByTestId('pi-update-hint')).toHaveText('npm 有更新版本 2.19.0（未测试，等 TarnWheel 更新）');
  await expect(card('subagents').getByTestId('pi-update-hint')).toHaveText('npm 已是最新测试版本');
  await expect(card('enhanced-memory').getByTestId('pi-update-hint')).toHaveCount(0);
  await expect(card('subagents').getByTestId('pi-feature-install')).toBeVisible();
  await page.screenshot({ path: path.join(shots, 'pi-settings-supported.png') });

  // The "全部" tab: user packages by identity, their state and resources.
  await pi.getByTestId('pi-tab-all').click();
  await expect(pi).toContainText('安全提示：Pi Package 与 Extension 以当前用户权限执行任意代码。安装前请确认来源可信。');
  const cards = pi.getByTestId('pi-package-card');
  await expect(cards).toHaveCount(2);
  const mcpCard = pi.locator('[data-testid="pi-package-card"][data-identity="pi-mcp-adapter"]');
  await expect(mcpCard.getByTestId('pi-package-state')).toHaveText('资源已启用');
  await expect(mcpCard).toContainText('已固定');
  await expect(mcpCard).toContainText('已安装 2.18.0');
  await expect(mcpCard.getByTestId('pi-package-resources')).toHaveText('Package 提供的资源：扩展 1技能 2');
  await expect(pi.locator(`[data-testid="pi-package-card"][data-identity="${local}"]`).getByTestId('pi-package-resources')).toContainText('技能 1');
  await expect(pi.getByTestId('pi-no-workspace')).toHaveText('没有活动工作区，不能安装项目级 Package');
  await expect(pi.getByTestId('pi-install-scope').locator('option[value="project"]')).toBeDisabled();

  // Filter toggle: autoload off turns every "全部" into "不加载"; custom skills stay.
  await mcpCard.getByTestId('pi-package-configure').click();
  const editor = mcpCard.getByTestId('pi-filter-editor');
  await expect(editor.getByTestId('pi-filter-mode-skills')).toHaveValue('all');
  await editor.getByTestId('pi-filter-autoload').uncheck();
  await expect(editor.getByTestId('pi-filter-mode-extensions')).toHaveValue('none');
  await editor.getByTestId('pi-filter-mode-skills').selectOption('custom');
  await editor.getByTestId('pi-filter-rules-skills').fill('skills/a\n\n  -skills/b  \n');
  await page.screenshot({ path: path.join(shots, 'pi-settings-filter-editor.png') });
  await editor.getByTestId('pi-filter-save').click();
  await expect(editor).toHaveCount(0);
  const saved = JSON.parse(readFileSync(path.join(agent, 'settings.json'), 'utf8'));
  expect(saved.theme).toBe('dark');
  expect(saved.packages).toEqual([
    { source: 'npm:pi-mcp-adapter@2.18.0', autoload: false, extensions: [], prompts: [], skills: ['skills/a', '-skills/b'], themes: [] },
    { source: local, note: 'mine' },
  ]);
  await expect(mcpCard.getByTestId('pi-package-state')).toHaveText('资源已启用');
  // Every rule an exclusion: nothing of the package loads.
  await mcpCard.getByTestId('pi-package-configure').click();
  await editor.getByTestId('pi-filter-rules-skills').fill('-skills/a');
  await editor.getByTestId('pi-filter-save').click();
  await expect(mcpCard.getByTestId('pi-package-state')).toHaveText('所有资源已禁用');
  await pi.getByTestId('pi-tab-supported').click();
  await expect(card('mcp')).toHaveAttribute('data-state', 'disabled');
  await expect(card('mcp').getByTestId('pi-feature-enable')).toBeVisible();
  await pi.getByTestId('pi-tab-all').click();

  // The install box: an option-like source is refused with the backend's text.
  await expect(pi.getByTestId('pi-install')).toBeDisabled();
  await pi.getByTestId('pi-install-source').fill('--extension=/tmp/x.ts');
  await pi.getByTestId('pi-install').click();
  await expect(page.getByTestId('toast').filter({ hasText: 'Package 操作失败：invalid input: Pi Package source 为空、过长或包含控制字符' })).toBeVisible();
  await pi.getByTestId('pi-install-source').fill('  npm:pi-subagents@0.40.0 ');
  await pi.getByTestId('pi-install').click();
  await expect(cards).toHaveCount(3);
  await expect(pi.getByTestId('pi-install-source')).toHaveValue('');
  const sub = pi.locator('[data-testid="pi-package-card"][data-identity="pi-subagents"]');
  await expect(sub.getByTestId('pi-package-state')).toHaveText('安装目录缺失');
  await expect(sub).toContainText('未从 Package manifest 或约定目录发现资源');
  await page.screenshot({ path: path.join(shots, 'pi-settings-all.png') });

  // Uninstall asks first.
  await sub.getByTestId('pi-package-remove').click();
  await expect(page.getByRole('alertdialog')).toContainText('确定卸载 pi-subagents？');
  await page.getByRole('alertdialog').getByRole('button', { name: '卸载' }).click();
  await expect(cards).toHaveCount(2);
});

test('the memory page shows the enhanced-memory form behind its gate, saves it and shows a refusal', async ({ page, backend }) => {
  test.setTimeout(60_000);
  const agent = path.join(backend.root, 'home/.pi/agent');
  await ready(page);
  await page.evaluate(() => localStorage.setItem('tarnwheel:pi-beta-enabled', '1'));
  await page.reload();
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-memory').click();
  await page.getByTestId('family-tab-pi').click();
  const panel = page.getByTestId('pi-memory-panel');
  // Without the tested package the form stays closed and points at the package's card.
  await expect(panel.getByTestId('pi-memory-gate')).toContainText('需要先安装 pi-hermes-memory。');
  await page.screenshot({ path: path.join(shots, 'pi-memory-gate.png') });
  await panel.getByTestId('pi-go-packages').click();
  await expect(page.getByTestId('settings-page-dependenciesPi')).toHaveAttribute('data-pi-section', 'supported');

  const pkg = path.join(agent, 'npm/node_modules/pi-hermes-memory');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ version: '0.9.2' }));
  writeFileSync(path.join(agent, 'settings.json'), JSON.stringify({ packages: ['npm:pi-hermes-memory@0.9.2'] }));
  writeFileSync(path.join(agent, 'hermes-memory-config.json'), JSON.stringify({ keepMe: 1, memoryMode: 'verbose', nudgeInterval: 3 }));
  await page.getByTestId('settings-tab-memory').click();
  await expect(panel).toHaveAttribute('data-gate', 'open');
  await expect(panel.getByTestId('pi-memory-memoryMode')).toHaveValue('policy-only');
  await expect(panel.getByTestId('pi-memory-nudgeInterval')).toHaveValue('3');

  await panel.getByTestId('pi-memory-memoryCharLimit').fill('0');
  await panel.getByTestId('pi-memory-save').click();
  await expect(page.getByTestId('toast').filter({ hasText: '保存增强记忆配置失败：invalid input: memoryCharLimit 必须在 1 到 1000000 之间' })).toBeVisible();
  await page.screenshot({ path: path.join(shots, 'pi-memory-refused.png') });

  await panel.getByTestId('pi-memory-memoryCharLimit').fill('8000');
  await panel.getByTestId('pi-memory-sessionSearchVariant').selectOption('anchors');
  await panel.getByTestId('pi-memory-reviewEnabled').uncheck();
  await panel.getByTestId('pi-memory-save').click();
  await expect(page.getByTestId('toast').filter({ hasText: '已保存增强记忆配置' })).toBeVisible();
  const saved = JSON.parse(readFileSync(path.join(agent, 'hermes-memory-config.json'), 'utf8'));
  expect(saved).toMatchObject({ keepMe: 1, memoryMode: 'policy-only', memoryCharLimit: 8000, reviewEnabled: false, sessionSearch: { variant: 'anchors' }, autoConsolidate: true });
  await page.screenshot({ path: path.join(shots, 'pi-memory-saved.png') });
});
