// The dependencies page against the real backend: the real Claude Code of tests/peers and a
// few fake tools sit on the backend's PATH, the page detects them, a custom download proxy
// is saved and a refused one reported; a screenshot goes to test-results/screenshots.
import { test, expect, ready, callFromPage, noAgentCliEnv } from './fixtures';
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
// A stand-in uv that knows --version, its Python listings and an install with progress.
const state = path.join(bin, 'uv-installed');
tool(
  'uv',
  [
    'case "$1 $2 $3" in',
    '  "--version  ") echo uv 0.8.1 ;;',
    `  "python list --only-installed") echo "cpython-3.12.7-linux-x86_64-gnu ${bin}/py/cpython-3.12.7/bin/python3"; if [ -f '${state}' ]; then echo "cpython-3.13.1-linux-x86_64-gnu ${bin}/py/cpython-3.13.1/bin/python3"; fi ;;`,
    '  "python list ") echo "cpython-3.13.1-linux-x86_64-gnu <download available>"; echo "cpython-3.12.7-linux-x86_64-gnu <download available>" ;;',
    `  "python install 3.13.1") echo "Downloading cpython-3.13.1-linux-x86_64-gnu (20.1MiB)"; sleep 1; echo " 57% done" >&2; sleep 1; touch '${state}'; echo "Installed 1 version in 2.0s" ;;`,
    '  *) echo "unknown: $*" >&2; exit 2 ;;',
    'esac',
  ].join('\n'),
);
mkdirSync(path.join(bin, 'py', 'cpython-3.12.7', 'bin'), { recursive: true });
writeFileSync(path.join(bin, 'py', 'cpython-3.12.7', 'bin', 'python3'), Buffer.alloc(3 << 20));
tool('codex', 'echo codex-cli 0.177.3; exit 1');

test.use({ backendOptions: { env: { ...noAgentCliEnv([bin]), SHELL: '/bin/false' } } });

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
  // Nothing here can install Kimi Code: no button that could only fail, the hint instead.
  await expect(page.getByTestId('dep-install-kimi')).toHaveCount(0);
  await expect(page.getByTestId('dep-manual-kimi')).toHaveText('需自行安装');
  await expect(page.getByTestId('dep-hint-kimi')).toHaveText('Kimi Code CLI 暂不支持应用内一键安装,请访问官网安装');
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

test('versions panel: Python versions through uv, a remote install with progress', async ({ page }) => {
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-dependencies').click();
  await expect(page.getByTestId('dep-version-uv')).toHaveText('v0.8.1', { timeout: 20_000 });
  await page.getByTestId('dep-versions-toggle-uv').click();
  const row = page.getByTestId('dep-version-row-uv-3.12.7');
  await expect(row).toContainText('3.0 MB');
  await expect(row).toContainText('卸载');
  await page.getByTestId('dep-versions-remote-uv').click();
  await page.getByTestId('dep-version-install-uv-3.13.1').click();
  const busy = page.getByTestId('dep-version-busy-uv-3.13.1');
  await expect(busy).toContainText('下载 cpython-3.13.1 · 20.1MiB');
  await expect(busy).toContainText('57%');
  const shots = path.resolve(here, '../test-results/screenshots');
  mkdirSync(shots, { recursive: true });
  await page.getByTestId('dep-card-uv').screenshot({ path: path.join(shots, 'deps-versions-panel.png') });
  // Done: the installed list holds the new version and the remote list no longer offers it.
  await expect(page.getByTestId('dep-versions-uv').getByTestId('dep-version-row-uv-3.13.1')).toContainText('卸载', { timeout: 10_000 });
  await expect(page.getByTestId('dep-version-install-uv-3.13.1')).toHaveCount(0);
});
