// The Hermes page against the real backend and the fake `hermes` (tests/fakes/hermes): a
// language server installed with its log, a toolset switched off, a web backend chosen and
// its key entered, the gateway started and a platform's credentials saved and removed, and
// the delegation block saved; each checked in ~/.hermes afterwards. Screenshots go to
// test-results/screenshots.
import type { Page } from '@playwright/test';
import { test as base, expect, ready, startBackend, stopBackend, type Backend } from './fixtures';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_HERMES_DIR = path.resolve(here, '../../tests/fakes/hermes');
const shots = path.resolve(here, '../test-results/screenshots');

/** The Hermes entry sits under Dependencies, which may be folded. */
async function openHermesPage(page: Page): Promise<void> {
  const tab = page.getByTestId('settings-tab-dependenciesHermes');
  if (!(await tab.isVisible())) await page.getByRole('button', { name: '展开子项' }).click();
  await tab.click();
}

const test = base.extend<{ backend: Backend }>({
  backend: async ({}, use) => {
    const b = await startBackend({ env: { PATH: `${FAKE_HERMES_DIR}:${process.env.PATH ?? '/usr/bin:/bin'}` } });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
});

test('Hermes page: components, toolsets, keys, gateway and delegation', async ({ page, backend }) => {
  test.setTimeout(90_000);
  mkdirSync(shots, { recursive: true });
  const hermes = path.join(backend.root, 'home', '.hermes');
  mkdirSync(hermes, { recursive: true });
  writeFileSync(path.join(hermes, 'config.yaml'), 'model:\n  default: m\nagent:\n  max_turns: 60\ndelegation:\n  max_spawn_depth: 2\n');
  writeFileSync(path.join(hermes, '.env'), 'OPENROUTER_API_KEY=sk-x\n');
  const config = () => readFileSync(path.join(hermes, 'config.yaml'), 'utf8');
  const env = () => readFileSync(path.join(hermes, '.env'), 'utf8');

  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.getByRole('switch', { name: 'Hermes 支持' }).check();
  await openHermesPage(page);
  const root = page.getByTestId('settings-page-dependenciesHermes');
  await expect(root.getByRole('heading', { name: /Hermes/ })).toContainText('0.9.2');

  // Components: the language servers, one installed from the list with its log.
  const lsp = root.getByTestId('hermes-comp-lsp');
  await expect(lsp).toContainText('1/3 已装');
  await lsp.getByTestId('hermes-lsp-pick').click();
  await expect(root.getByTestId('hermes-lsp-clangd')).toContainText('需手动安装');
  await root.getByTestId('hermes-lsp-gopls').getByRole('button', { name: '安装' }).click();
  await expect(root.getByTestId('hermes-log-lsp')).toContainText('Installing gopls...');
  await expect(root.getByTestId('hermes-log-lsp')).toContainText('[done]');
  await expect(lsp).toContainText('2/3 已装');
  await expect(root.getByTestId('hermes-lsp-gopls')).toContainText('已安装');
  await root.getByTestId('hermes-components').screenshot({ path: path.join(shots, 'hermes-components.png') });

  // Toolsets: switching one off writes the disabled list; a web backend needing a key.
  // The switch follows the reloaded status, so it turns only once the command is done.
  await root.getByTestId('hermes-tool-switch-tts').click();
  await expect(root.getByTestId('hermes-tool-switch-tts')).not.toBeChecked();
  await expect.poll(config).toContain('disabled_toolsets:\n    - tts');
  await root.getByTestId('hermes-web-backend').selectOption('tavily');
  await expect(root.getByTestId('hermes-tool-web')).toHaveAttribute('data-state', 'needKey');
  const keyInput = root.getByTestId('hermes-tool-web').getByTestId('hermes-key-TAVILY_API_KEY').locator('input');
  await keyInput.fill('  tvly-secret  ');
  await keyInput.press('Enter');
  await expect(root.getByTestId('hermes-tool-web')).toHaveAttribute('data-state', 'ready');
  await expect(root.getByTestId('hermes-tool-web')).toContainText('已保存(掩码显示,明文不出后端)');
  expect(env()).toBe('OPENROUTER_API_KEY=sk-x\nTAVILY_API_KEY=tvly-secret\n');
  expect(config()).toContain('web:\n  backend: tavily');
  await expect(root).not.toContainText('tvly-secret');
  await root.getByTestId('hermes-toolsets').screenshot({ path: path.join(shots, 'hermes-toolsets.png') });

  // Gateway: start, then a platform configured and disabled again.
  await root.getByTestId('hermes-gw-start').click();
  await expect(root.getByTestId('hermes-gw-state')).toHaveText('运行中');
  const telegram = root.getByTestId('hermes-platform-telegram');
  await telegram.getByTestId('hermes-key-TELEGRAM_BOT_TOKEN').locator('input').fill('123:abc');
  await telegram.getByTestId('hermes-key-TELEGRAM_BOT_TOKEN').locator('input').press('Enter');
  await telegram.getByTestId('hermes-key-TELEGRAM_ALLOWED_USERS').locator('input').fill('42');
  await telegram.getByTestId('hermes-key-TELEGRAM_ALLOWED_USERS').locator('input').press('Enter');
  await expect(telegram).toContainText('已启用');
  await root.getByTestId('hermes-gateway').screenshot({ path: path.join(shots, 'hermes-gateway.png') });
  await telegram.getByTestId('hermes-platform-disable-telegram').click();
  await page.getByRole('alertdialog').getByRole('button', { name: '确认' }).click();
  await expect(telegram).toContainText('未启用');
  // The page shows the platform off once its token is gone; the second key goes a call later
  // (and a reload answered between the two, for the key saved just before, shows it already).
  await expect.poll(env).toBe('OPENROUTER_API_KEY=sk-x\nTAVILY_API_KEY=tvly-secret\n');
  await root.getByTestId('hermes-gw-stop').click();
  await expect(root.getByTestId('hermes-gw-state')).toHaveText('已停止');

  // Delegation: a depth of 0 is saved as 1, a blank model as none.
  await expect(root.getByTestId('hermes-del-maxSpawnDepth')).toHaveValue('2');
  await root.getByTestId('hermes-del-maxSpawnDepth').fill('0');
  await root.getByTestId('hermes-del-model').fill('  ');
  await root.getByTestId('hermes-del-apiMode').selectOption('chat_completions');
  await root.getByTestId('hermes-del-save').click();
  await expect(page.getByText('已保存', { exact: true })).toBeVisible();
  await expect.poll(config).toContain('delegation:\n  max_spawn_depth: 1\n');
  expect(config()).toContain('api_mode: chat_completions');
  expect(config()).not.toContain('model: ~');
  await root.getByTestId('hermes-delegation').screenshot({ path: path.join(shots, 'hermes-delegation.png') });
  await page.screenshot({ path: path.join(shots, 'hermes-page.png'), fullPage: true });
});

base('Hermes page without hermes shows the not-installed card', async ({ page }) => {
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.getByRole('switch', { name: 'Hermes 支持' }).check();
  await openHermesPage(page);
  const card = page.getByTestId('hermes-not-installed');
  await expect(card).toContainText('未检测到 Hermes');
  await card.getByRole('button', { name: '前往依赖管理' }).click();
  await expect(page.getByTestId('settings-page-dependencies')).toBeVisible();
});
