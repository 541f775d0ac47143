// The plugins page against the real backend with fake claude, codex and hermes CLIs
// (tests/fakes/plugin_cli) that print fixed listings and record how they were run: Claude
// Code's discover, installed and marketplaces tabs (project and local installs need a
// workspace), Codex's marketplace upgrade only on configured git rows, Hermes' custom
// install. Screenshots go to test-results/screenshots.
import { test as base, expect, ready, startBackend, stopBackend, withoutClis, type Backend } from './fixtures';
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
const FAKE = path.resolve(here, '../../tests/fakes/plugin_cli/fake_cli');

interface Fake {
  dir: string;
  calls: () => string[];
}

const test = base.extend<{ fake: Fake; backend: Backend }>({
  fake: async ({}, use) => {
    const root = path.join(process.env.TMPDIR ?? '/tmp', `tw-e2e-plugins-${process.pid}-${Date.now()}`);
    const bin = path.join(root, 'bin');
    const dir = path.join(root, 'fake');
    mkdirSync(bin, { recursive: true });
    mkdirSync(dir, { recursive: true });
    for (const name of ['claude', 'codex', 'hermes']) symlinkSync(FAKE, path.join(bin, name));
    const log = path.join(dir, 'calls.jsonl');
    const calls = () => {
      if (!existsSync(log)) return [];
      const lines = readFileSync(log, 'utf8').split('\n').filter(Boolean);
      unlinkSync(log);
      return lines.map((l) => {
        const c = JSON.parse(l) as { name: string; args: string[] };
        return [c.name, ...c.args].join(' ');
      });
    };
    await use({ dir, calls });
    rmSync(root, { recursive: true, force: true });
  },
  backend: async ({ fake }, use) => {
    const bin = path.join(path.dirname(fake.dir), 'bin');
    const b = await startBackend({
      env: { PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`, FAKE_PLUGIN_DIR: fake.dir, CODEX_HOME: path.join(path.dirname(fake.dir), 'codex-home') },
    });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
});

async function openPlugins(page: Page, family: string): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-plugins').click();
  await page.getByTestId(`family-tab-${family}`).click();
  await expect(page.getByTestId('settings-page-plugins')).toHaveAttribute('data-family', family);
}

test('Claude Code: discover, install menu without a workspace, installed switch, marketplaces', async ({ page, fake }) => {
  mkdirSync(shots, { recursive: true });
  writeFileSync(
    path.join(fake.dir, 'claude.list.out'),
    JSON.stringify({
      installed: [{ id: 'lint@market', scope: 'user', version: '2.0.1', enabled: true }],
      available: [
        { pluginId: 'fmt@market', name: 'fmt', description: 'Formats your code', marketplaceName: 'market' },
        { pluginId: 'lint@market', name: 'lint', description: null, marketplaceName: 'market' },
      ],
    }),
  );
  writeFileSync(path.join(fake.dir, 'claude.marketplace.out'), JSON.stringify([{ name: 'market', source: 'github', repo: 'acme/market' }]));
  await ready(page);
  await openPlugins(page, 'claude');
  await expect(page.getByText('管理 Claude CLI 插件与市场。')).toBeVisible();

  // Discover: only what is not installed.
  const rows = page.getByTestId('plugins-discover-row');
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toContainText('fmt');
  await expect(rows.first()).toContainText('来自 market');
  await rows.first().getByTestId('plugins-install').click();
  await expect(page.getByTestId('plugins-scope-project')).toBeDisabled();
  await expect(page.getByTestId('plugins-scope-local')).toBeDisabled();
  await expect(page.getByTestId('plugins-scope-project')).toHaveAttribute('title', '需先选中某个工作区的任务');
  await page.screenshot({ path: path.join(shots, 'plugins-claude.png') });
  fake.calls();
  await page.getByTestId('plugins-scope-user').click();
  await expect(page.getByText('已重新加载插件，运行中的会话将在下次发送消息时生效')).toBeVisible();
  expect(fake.calls()).toContain('claude plugin install fmt@market --scope user');

  // Installed: version, scope tag, the switch.
  await page.getByTestId('plugins-tab-installed').click();
  const row = page.getByTestId('plugins-installed-row');
  await expect(row).toHaveCount(1);
  await expect(row).toContainText('v2.0.1');
  await expect(row.getByTestId('plugins-scope-tag')).toHaveText('用户');
  await expect(row).toContainText('暂无描述');
  await row.getByTestId('plugins-switch').click();
  await expect(page.getByText('已重新加载插件，运行中的会话将在下次发送消息时生效').first()).toBeVisible();
  await expect.poll(() => fake.calls()).toContain('claude plugin disable lint@market --scope user');

  // A failing switch is put back.
  writeFileSync(path.join(fake.dir, 'claude.enable.exit'), '1');
  writeFileSync(path.join(fake.dir, 'claude.enable.err'), 'no such plugin');
  writeFileSync(
    path.join(fake.dir, 'claude.list.out'),
    JSON.stringify({ installed: [{ id: 'lint@market', scope: 'user', version: '2.0.1', enabled: false }], available: [] }),
  );
  await page.getByTestId('plugins-refresh').click();
  await expect(row.getByTestId('plugins-switch')).not.toBeChecked();
  await row.getByTestId('plugins-switch').click();
  await expect(page.getByText('切换失败：claude plugin enable lint@market --scope user failed: no such plugin')).toBeVisible();
  await expect(row.getByTestId('plugins-switch')).not.toBeChecked();

  // Marketplaces: the source, the count, no upgrade outside Codex.
  await page.getByTestId('plugins-tab-marketplaces').click();
  const market = page.getByTestId('plugins-market-row');
  await expect(market).toContainText('acme/market');
  await expect(market).toContainText('1 个可用');
  await expect(market.getByTestId('plugins-market-upgrade')).toHaveCount(0);
  await expect(page.getByTestId('plugins-market-add')).toBeDisabled();
  await page.getByTestId('plugins-market-source').fill('  owner/repo  ');
  await page.getByTestId('plugins-market-add').click();
  await expect(page.getByText('已添加市场')).toBeVisible();
  await expect.poll(() => fake.calls()).toContain('claude plugin marketplace add owner/repo');
  await page.screenshot({ path: path.join(shots, 'plugins-claude-markets.png') });
});

test('Codex: install at user scope, upgrade only on configured git marketplaces', async ({ page, fake, backend }) => {
  const codexHome = path.join(path.dirname(fake.dir), 'codex-home');
  const markets = path.join(backend.root, 'markets');
  for (const name of ['curated', 'local']) {
    const file = path.join(markets, name, '.agents', 'plugins', 'marketplace.json');
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, JSON.stringify({ name, interface: { displayName: name === 'curated' ? 'Curated' : 'Local' }, plugins: [] }));
  }
  writeFileSync(
    path.join(fake.dir, 'codex.list.out'),
    ['curated', 'local'].map((n) => `Marketplace \`${n}\`\n  Path: ${path.join(markets, n, '.agents', 'plugins', 'marketplace.json')}\n`).join(''),
  );
  mkdirSync(codexHome, { recursive: true });
  writeFileSync(
    path.join(codexHome, 'config.toml'),
    `[marketplaces.curated]\nsource = "https://github.com/openai/plugins.git"\nsource_type = "git"\n\n[marketplaces.local]\nsource = "${markets}/local"\nsource_type = "local"\n`,
  );
  await ready(page);
  await openPlugins(page, 'codex');
  await page.getByTestId('plugins-tab-marketplaces').click();
  await expect(page.getByTestId('plugins-market-source')).toHaveAttribute('placeholder', '输入市场来源，例如 openai/plugins');
  const curated = page.locator('[data-testid="plugins-market-row"][data-market="curated"]');
  const local = page.locator('[data-testid="plugins-market-row"][data-market="local"]');
  await expect(curated.getByTestId('plugins-market-upgrade')).toHaveCount(1);
  await expect(local.getByTestId('plugins-market-upgrade')).toHaveCount(0);
  fake.calls();
  await curated.getByTestId('plugins-market-upgrade').click();
  await expect(page.getByText('已升级市场')).toBeVisible();
  await expect.poll(() => fake.calls()).toContain('codex plugin marketplace upgrade curated');
  await page.screenshot({ path: path.join(shots, 'plugins-codex-markets.png') });
});

test('Hermes: the custom tab installs from git; no marketplaces', async ({ page, fake }) => {
  writeFileSync(path.join(fake.dir, 'hermes.list.out'), 'enabled web 0.1\nnot enabled mail\n');
  await ready(page);
  await page.evaluate(() => localStorage.setItem('tarnwheel:hermes-beta-enabled', '1'));
  await page.reload();
  await ready(page);
  await openPlugins(page, 'hermes');
  await expect(page.getByText('管理 Hermes 插件（从 git 安装，无市场）。')).toBeVisible();
  await expect(page.getByTestId('plugins-tab-marketplaces')).toHaveCount(0);
  await expect(page.getByTestId('plugins-tab-installed')).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByTestId('plugins-installed-row')).toHaveCount(2);
  await page.getByTestId('plugins-tab-custom').click();
  await page.getByTestId('plugins-custom-source').fill(' acme/hermes-tools ');
  fake.calls();
  await page.getByTestId('plugins-custom-install').click();
  await expect(page.getByTestId('plugins-custom-source')).toHaveValue('');
  await expect.poll(() => fake.calls()).toContain('hermes plugins install acme/hermes-tools');
  await page.screenshot({ path: path.join(shots, 'plugins-hermes-custom.png') });
});

test('a missing CLI shows its panel with the way to General settings', async ({ page, backend }) => {
  await ready(page);
  await withoutClis(page, backend, ['qoder']);
  await openPlugins(page, 'qoder');
  await expect(page.getByTestId('plugins-load-error')).toContainText('未找到 Qoder CLI，无法读取插件。');
  await expect(page.getByTestId('plugins-open-general')).toHaveText('打开常规设置');
});
