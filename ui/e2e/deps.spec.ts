// The dependencies page against the real backend: the real Claude Code of tests/peers and a
// few fake tools sit on the backend's PATH, the page detects them, a custom download proxy
// is saved and a refused one reported; a screenshot goes to test-results/screenshots.
import { test, expect, ready, callFromPage } from './fixtures';
import { chmodSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = mkdtempSync(path.join(tmpdir(), 'tw-deps-bin-'));
const tool = (name: string, body: string) => {
  const p = path.join(bin, name);
  writeFileSync(p, `#!/bin/sh\n${body}\n`);
  chmodSync(p, 0o755);
};
symlinkSync(realpathSync(path.resolve(here, '../../tests/peers/node_modules/.bin/claude')), path.join(bin, 'claude'));
tool('git', "echo 'git version 2.39.5'");
tool('uv', 'echo uv 0.8.1');
tool('codex', 'echo codex-cli 0.177.3; exit 1');

test.use({ backendOptions: { env: { PATH: `${bin}:/usr/bin:/bin`, SHELL: '/bin/false' } } });

test('dependencies page: detected rows, a custom proxy, a refused one', async ({ page }) => {
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-dependencies').click();
  const pageEl = page.getByTestId('settings-page-dependencies');
  await expect(pageEl).toBeVisible();

  await expect(page.getByTestId('dep-version-claude')).toHaveText('v2.1.351', { timeout: 20_000 });
  await expect(page.getByTestId('dep-source-text-claude')).toHaveText('系统安装');
  await expect(page.getByTestId('dep-card-claude')).toContainText(path.join(bin, 'claude'));
  await expect(page.getByTestId('dep-version-git')).toHaveText('v2.39.5');
  await expect(page.getByTestId('dep-version-uv')).toHaveText('v0.8.1');
  // Found, but its --version failed: installed without a version.
  await expect(page.getByTestId('dep-card-codex')).toContainText('已安装');
  await expect(page.getByTestId('dep-version-codex')).toHaveCount(0);
  await expect(page.getByTestId('dep-source-text-opencode')).toHaveText('未安装');
  await expect(page.getByTestId('dep-install-kimi')).toHaveText('触发系统安装');
  await expect(page.getByTestId('deps-section-required')).toContainText('必须依赖');
  await expect(page.getByTestId('deps-section-optional')).toContainText('可选依赖');
  await expect(page.getByTestId('deps-none-installed')).toHaveCount(0);

  // A custom proxy for Codex, saved when the field loses focus.
  await page.getByTestId('dep-proxy-codex-custom').click();
  const field = page.getByTestId('dep-card-codex').getByLabel('自定义代理地址');
  await field.fill('  http://127.0.0.1:7890  ');
  await field.blur();
  await expect.poll(async () => (await callFromPage(page, 'dep_proxy_get', { id: 'codex' })).ok).toEqual({ mode: 'custom', url: 'http://127.0.0.1:7890' });

  // GitHub mirror for Claude with a prefix of its own.
  await page.getByTestId('dep-source-claude-githubMirror').click();
  const prefix = page.getByTestId('dep-card-claude').getByLabel('自定义镜像前缀');
  await prefix.fill('https://mirror.example/gh');
  await prefix.blur();
  await expect
    .poll(async () => (await callFromPage(page, 'dep_install_source_get', { id: 'claude' })).ok)
    .toEqual({ mode: 'githubMirror', mirrorPrefix: 'https://mirror.example/gh/' });

  const shots = path.resolve(here, '../test-results/screenshots');
  mkdirSync(shots, { recursive: true });
  await page.setViewportSize({ width: 1280, height: 1700 });
  await page.screenshot({ path: path.join(shots, 'deps-page.png') });
  await page.setViewportSize({ width: 1280, height: 800 });

  // A SOCKS proxy is refused with its reason and the saved one stays.
  await field.fill('socks5://127.0.0.1:1080');
  await field.blur();
  await expect(page.getByText('保存代理失败：invalid input: 代理地址无效:scheme 必须是 http 或 https(Claude Code 不支持 SOCKS),收到 socks5')).toBeVisible();
  expect((await callFromPage(page, 'dep_proxy_get', { id: 'codex' })).ok).toEqual({ mode: 'custom', url: 'http://127.0.0.1:7890' });
  await expect(page.getByTestId('dep-card-codex').getByLabel('自定义代理地址')).toHaveValue('http://127.0.0.1:7890');

  // Rechecking keeps the results on screen and fills them in again.
  await page.getByTestId('deps-recheck').click();
  await expect(page.getByTestId('dep-version-claude')).toHaveText('v2.1.351');
});
