// The Kimi Code branch of the plugins page against the real backend and a loopback code
// host: the marketplace offer is installed from the discover tab, switched off and on,
// and removed through the confirmation dialog. Screenshots go to test-results/screenshots.
import { test as base, expect, ready, startBackend, stopBackend, type Backend } from './fixtures';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { tmpdir } from 'node:os';
import { mkdtempSync, rmSync } from 'node:fs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

/** A loopback code host: the marketplace document and one plugin as a gzip'd tar. */
async function codeHost(): Promise<{ base: string; close: () => Promise<void> }> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tw-kimi-host-'));
  mkdirSync(path.join(dir, 'demo-main', 'skills', 'hello'), { recursive: true });
  writeFileSync(path.join(dir, 'demo-main', 'kimi.plugin.json'), JSON.stringify({ name: 'demo', version: '1.2.0', skills: './skills' }));
  writeFileSync(path.join(dir, 'demo-main', 'skills', 'hello', 'SKILL.md'), '---\nname: hello\n---\n');
  execFileSync('tar', ['-czf', 'demo.tar.gz', 'demo-main'], { cwd: dir });
  const archive = readFileSync(path.join(dir, 'demo.tar.gz'));
  const market = JSON.stringify({
    name: 'official',
    plugins: [{ id: 'demo', display_name: 'Demo Tools', source: 'https://github.com/acme/demo' }],
  });
  const server = http.createServer((req, res) => {
    if (req.url === '/api/plugins/marketplace') {
      res.writeHead(200, { 'content-type': 'application/json' }).end(market);
    } else if (req.url === '/codeload/acme/demo/tar.gz/HEAD') {
      res.writeHead(200, { 'content-type': 'application/gzip' }).end(archive);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    base,
    close: () =>
      new Promise((r) =>
        server.close(() => {
          rmSync(dir, { recursive: true, force: true });
          r();
        }),
      ),
  };
}

const test = base.extend<{ backend: Backend }>({
  backend: async ({}, use) => {
    const host = await codeHost();
    const b = await startBackend({
      env: {
        KIMI_CODE_PLUGIN_MARKETPLACE_URL: `${host.base}/api/plugins/marketplace`,
        TARNWHEEL_KIMI_PLUGIN_ARCHIVE_URL: `${host.base}/codeload`,
      },
    });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
      await host.close();
    }
  },
});

test('kimi plugin page: install from discover, toggle, delete', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-plugins').click();
  const pageEl = page.getByTestId('settings-page-plugins');
  await pageEl.getByTestId('family-tab-kimi').click();
  await expect(pageEl.getByText('管理 Kimi Code 的插件。')).toBeVisible();

  // Discover: the marketplace offer with its curated badge.
  const offer = page.getByTestId('kimi-discover-row').filter({ hasText: 'Demo Tools' });
  await expect(offer).toBeVisible();
  await expect(offer.getByTestId('kimi-trust')).toHaveText('精选');
  await page.screenshot({ path: path.join(shots, 'kimi-plugins-discover.png') });
  await offer.getByRole('button', { name: '安装' }).click();
  await expect(page.getByText('已重新加载插件，运行中的会话将在下次发送消息时生效')).toBeVisible();
  // Installed plugins leave the discover tab.
  await expect(page.getByText('暂无可用的插件')).toBeVisible();

  await page.getByTestId('kimi-tab-installed').click();
  const row = page.getByTestId('kimi-installed-row').filter({ hasText: 'demo' });
  await expect(row).toContainText('v1.2.0');
  await expect(row).toContainText('https://github.com/acme/demo');
  const sw = row.getByRole('switch', { name: 'demo' });
  await expect(sw).toBeChecked();
  await page.screenshot({ path: path.join(shots, 'kimi-plugins-installed.png') });

  await sw.click();
  await expect(sw).not.toBeChecked();
  const registry = path.join(backend.root, 'home', '.kimi-code', 'plugins', 'installed.json');
  await expect.poll(() => JSON.parse(readFileSync(registry, 'utf8')).plugins[0].enabled).toBe(false);
  await sw.click();
  await expect.poll(() => JSON.parse(readFileSync(registry, 'utf8')).plugins[0].enabled).toBe(true);

  // Cancelling the dialog changes nothing; confirming removes the plugin.
  await row.getByRole('button', { name: '删除 demo' }).click();
  await page.getByRole('button', { name: '取消' }).click();
  await expect(row).toBeVisible();
  await row.getByRole('button', { name: '删除 demo' }).click();
  await page.getByRole('alertdialog', { name: '删除插件' }).getByRole('button', { name: '删除', exact: true }).click();
  await expect(page.getByText('尚未安装任何插件')).toBeVisible();
  await page.screenshot({ path: path.join(shots, 'kimi-plugins-removed.png') });
  expect(JSON.parse(readFileSync(registry, 'utf8')).plugins).toEqual([]);
});
