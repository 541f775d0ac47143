// The model providers page against the real backend: a provider is created, renamed,
// given an endpoint, enabled and switched to the x-api-key style; clearing its last
// endpoint is refused; login rows of missing CLIs are hidden; and the Claude login card signs in through a fake `claude` and
// shows its usage bars. Screenshots go to test-results/screenshots.
import { test, expect, ready, callFromPage, withoutClis } from './fixtures';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

/** A fake Claude Code: logs in by creating a flag file, reports it, and prints /usage. */
function fakeClaude(root: string): string {
  const exe = path.join(root, 'fake-claude');
  const flag = path.join(root, 'claude-logged-in');
  const usage = JSON.stringify({
    type: 'result',
    result: 'Current session: 42% used\nCurrent week (all models): 86% used\nCurrent week (Sonnet only): 97% used',
  });
  writeFileSync(
    exe,
    `#!/bin/sh
case "$1 $2" in
  "auth login") sleep 1; touch '${flag}'; exit 0 ;;
  "auth status") if [ -f '${flag}' ]; then echo '{"loggedIn":true,"email":"dev@example.com"}'; else echo '{"loggedIn":false}'; fi ;;
  "auth logout") rm -f '${flag}'; exit 0 ;;
  "-p /usage") printf '%s\\n' '${usage}' ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac
`,
  );
  chmodSync(exe, 0o755);
  return exe;
}

test('providers page: create, edit, enable, key style, and the OAuth card with a login and usage bars', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  await ready(page);
  expect(await callFromPage(page, 'set_cli_path', { kind: 'claude', value: fakeClaude(backend.root) })).toHaveProperty('ok');
  await withoutClis(page, backend, ['codex', 'kimi', 'qoder']);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-modelProviders').click();
  const pageEl = page.getByTestId('settings-page-modelProviders');
  await expect(pageEl.getByRole('heading', { name: '模型供应商', exact: true })).toBeVisible();
  // Login rows of CLIs that are not installed are hidden: only Claude Code (the fake) is.
  await expect(page.getByTestId('provider-row')).toHaveCount(9);
  await expect(page.getByTestId('provider-row').filter({ hasText: 'Kimi OAuth' })).toHaveCount(0);

  // Create; a new row has no endpoint yet, and the store saves no row without one, so
  // the endpoint comes first, then the name.
  await page.getByTestId('provider-add').click();
  const form = page.getByTestId('provider-form');
  await expect(page.getByTestId('provider-name')).toHaveText('新供应商');
  await expect(page.getByTestId('provider-row')).toHaveCount(10);
  await page.getByTestId('endpoint-anthropicBaseUrl').fill('http://127.0.0.1:9/anthropic');
  await page.getByTestId('endpoint-anthropicBaseUrl').press('Enter');
  await expect(page.getByTestId('auth-style')).toBeVisible();
  await page.getByTestId('provider-name').click();
  await page.getByTestId('provider-name-input').fill('My Relay');
  await page.getByTestId('provider-name-input').press('Enter');
  await expect(page.getByTestId('provider-name')).toHaveText('My Relay');
  await expect(page.getByTestId('provider-row').last()).toContainText('My Relay');

  // Key, enable, key style, a model with its window.
  await page.getByTestId('provider-api-key').fill('sk-e2e-key');
  await page.getByTestId('provider-api-key').press('Enter');
  await page.getByTestId('provider-toggle').click();
  await expect(page.getByTestId('provider-enabled-pill')).toHaveText('已启用');
  await page.getByTestId('auth-style-api_key').check();
  await page.getByTestId('model-add').click();
  await page.getByTestId('model-name-0').fill('relay-model');
  await page.getByTestId('model-name-0').press('Enter');
  await page.getByTestId('model-unit-0').selectOption('M');
  await page.getByTestId('model-window-0').fill('2');
  await page.getByTestId('model-window-0').press('Enter');

  // Clearing the only endpoint is refused and the value comes back.
  await page.getByTestId('endpoint-anthropicBaseUrl').fill('');
  await page.getByTestId('endpoint-anthropicBaseUrl').press('Enter');
  await expect(page.getByText('Anthropic / Chat Completions / Responses API 接口地址至少配置一个').first()).toBeVisible();
  await expect(page.getByTestId('endpoint-anthropicBaseUrl')).toHaveValue('http://127.0.0.1:9/anthropic');

  // What the backend stored.
  const listed = (await callFromPage(page, 'list_model_providers')).ok as Array<Record<string, unknown>>;
  const mine = listed.find((p) => p.name === 'My Relay')!;
  expect(mine).toMatchObject({
    kind: 'custom',
    enabled: true,
    authStyle: 'api_key',
    apiKey: 'sk-e2e-key',
    anthropicBaseUrl: 'http://127.0.0.1:9/anthropic',
    models: ['relay-model'],
    modelContextWindows: { 'relay-model': 2097152 },
  });
  await expect(form).toBeVisible();
  await page.setViewportSize({ width: 1280, height: 1300 });
  await page.screenshot({ path: path.join(shots, 'providers-custom.png') });

  // The login card: not logged in, then a login through the fake CLI, then usage bars.
  await page.getByTestId('provider-row').filter({ hasText: 'Claude OAuth' }).click();
  await expect(page.getByTestId('oauth-card')).toHaveAttribute('data-state', 'loggedOut');
  await expect(page.getByTestId('oauth-status')).toHaveText('未登录');
  await page.getByTestId('oauth-login').click();
  await expect(page.getByTestId('oauth-card')).toHaveAttribute('data-state', 'loggingIn');
  await expect(page.getByTestId('oauth-cancel')).toBeVisible();
  await expect(page.getByTestId('oauth-card')).toHaveAttribute('data-state', 'loggedIn', { timeout: 15_000 });
  await expect(page.getByTestId('oauth-status')).toHaveText('dev@example.com');
  const bars = page.getByTestId('usage-bar');
  await expect(bars).toHaveCount(3);
  await expect(bars.nth(0)).toContainText('会话窗口(5 小时)');
  await expect(bars.nth(0)).toContainText('42%');
  await expect(bars.nth(1)).toHaveClass(/level-warn/);
  await expect(bars.nth(2)).toHaveClass(/level-danger/);
  await expect(bars.nth(2)).toContainText('Sonnet only(7 天)');
  await expect(page.getByTestId('usage-risk-note')).toHaveCount(0); // Claude's figures are official
  await page.screenshot({ path: path.join(shots, 'providers-oauth.png') });

  // In English the same card reads in English.
  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('language-select').selectOption('en');
  await page.getByTestId('settings-tab-modelProviders').click();
  await page.getByTestId('provider-row').filter({ hasText: 'Claude OAuth' }).click();
  await expect(page.getByTestId('oauth-status')).toHaveText('dev@example.com');
  await expect(page.getByTestId('usage-bar').nth(1)).toContainText('All models (7 d)');
  await page.getByTestId('oauth-logout').click();
  await expect(page.getByTestId('oauth-status')).toHaveText('Not logged in');
  await page.screenshot({ path: path.join(shots, 'providers-oauth-en.png') });
});
