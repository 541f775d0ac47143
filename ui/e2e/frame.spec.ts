import { test, expect, startBackend, stopBackend, callFromPage, ready, openWorkspace, type Backend } from './fixtures';
import type { Page } from '@playwright/test';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { execFileSync } from 'node:child_process';
import { createServer, type Server } from 'node:http';
import { generateKeyPairSync, sign } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BACKEND } from './fixtures';

const here = path.dirname(fileURLToPath(import.meta.url));

test('the tour opens at the welcome step on a first start and not again after leaving it', async ({ page }) => {
  await expect(page.getByTestId('tour')).toBeVisible();
  await expect(page.getByTestId('tour')).toContainText('欢迎使用 TarnWheel');
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('tour')).toHaveCount(0);
  await page.reload();
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  await expect(page.getByTestId('tour')).toHaveCount(0);
});

test('open a workspace and see it in the sidebar, also after a reload', async ({ page, backend }) => {
  await ready(page);
  const dir = path.join(backend.root, 'projects', 'alpha-project');
  await openWorkspace(page, dir);
  await page.reload();
  await ready(page);
  await expect(page.getByTestId('workspace-row').filter({ hasText: 'alpha-project' })).toBeVisible();
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});

test('reorder workspaces by dragging', async ({ page, backend }) => {
  await ready(page);
  for (const name of ['ws-one', 'ws-two', 'ws-three']) await openWorkspace(page, path.join(backend.root, 'p', name));
  const names = () => page.getByTestId('workspace-row').locator('.ws-name').allTextContents();
  // The backend decides the initial order; the drag moves the last row to the top.
  await expect.poll(async () => (await names()).length).toBe(3);
  const before = await names();
  expect([...before].sort()).toEqual(['ws-one', 'ws-three', 'ws-two']);
  const want = [before[2]!, before[0]!, before[1]!];
  const third = page.getByTestId('workspace-row').nth(2).locator('.ws-head');
  const first = page.getByTestId('workspace-row').nth(0).locator('.ws-head');
  const from = (await third.boundingBox())!;
  const to = (await first.boundingBox())!;
  await page.mouse.move(from.x + 40, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + 40, from.y - 10, { steps: 4 });
  await page.mouse.move(to.x + 40, to.y + 2, { steps: 8 });
  await page.mouse.up();
  await expect.poll(names).toEqual(want);
  await page.reload();
  await ready(page);
  await expect.poll(names).toEqual(want);
});

test('switch theme and language; both survive a reload; screenshots of the three themes', async ({ page, backend }) => {
  await ready(page);
  // Something to look at in the screenshots: a workspace in the sidebar and two panes.
  await openWorkspace(page, path.join(backend.root, 'projects', 'screenshot-project'));
  await page.getByTestId('pane').first().getByRole('button', { name: '左右切分' }).click();
  const html = page.locator('html');
  await expect(html).toHaveAttribute('data-theme', 'dark');
  const shots = path.resolve(here, '../test-results/screenshots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'main-dark.png') });
  await page.getByTestId('theme-button').click();
  await expect(html).toHaveAttribute('data-theme', 'light');
  await page.screenshot({ path: path.join(shots, 'main-light.png') });
  await page.getByTestId('theme-button').click();
  await expect(html).toHaveAttribute('data-theme', 'eyecare');
  await page.screenshot({ path: path.join(shots, 'main-eyecare.png') });

  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await expect(page.getByTestId('settings-page-general')).toContainText('语言');
  await page.getByTestId('language-select').selectOption('en');
  await expect(page.getByTestId('settings-page-general')).toContainText('Language');
  await page.getByTestId('theme-light').click();
  await expect(html).toHaveAttribute('data-theme', 'light');

  await page.reload();
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  await expect(html).toHaveAttribute('data-theme', 'light');
  await expect(page.getByTestId('open-workspace')).toHaveText('Open Workspace');
  // The settings page last shown is remembered.
  await page.getByTestId('settings-button').click();
  await expect(page.getByTestId('settings-page-general')).toContainText('Language');
  await expect(page.getByTestId('settings-tab-about')).toHaveText('About');
});

test('split panes, close one and restore it; the layout survives a reload', async ({ page }) => {
  await ready(page);
  const panes = page.getByTestId('pane');
  await expect(panes).toHaveCount(1);
  await panes.first().getByRole('button', { name: '左右切分' }).click();
  await expect(panes).toHaveCount(2);
  await panes.nth(1).getByRole('button', { name: '上下切分' }).click();
  await expect(panes).toHaveCount(3);
  await panes.nth(2).getByRole('button', { name: '关闭分栏' }).click();
  await expect(panes).toHaveCount(2);
  await page.keyboard.press('Control+Shift+T');
  await expect(panes).toHaveCount(3);
  await page.keyboard.press('Control+N');
  await expect(panes).toHaveCount(4);
  await page.waitForTimeout(600); // the layout is written 400 ms after the last change
  await page.reload();
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  await expect(panes).toHaveCount(4);
});

test('every settings page opens without an error bar, and the pane area survives the visit', async ({ page }) => {
  await ready(page);
  await page.getByTestId('pane').first().getByRole('button', { name: '左右切分' }).click();
  await page.getByTestId('settings-button').click();
  // Switch every beta on so the gated pages are listed too.
  await page.getByTestId('settings-tab-general').click();
  for (const label of ['群聊', 'Hermes 支持', 'Pi 支持', 'DeepSeek Harness 支持', '语音模式']) {
    await page.getByRole('switch', { name: label }).check();
  }
  const tabs = page.locator('[data-testid^="settings-tab-"]');
  const ids = (await tabs.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.testid!))).map((x) => x.slice('settings-tab-'.length));
  expect(ids).toHaveLength(18);
  for (const id of ids) {
    await page.getByTestId(`settings-tab-${id}`).click();
    await expect(page.getByTestId(`settings-page-${id}`)).toBeVisible();
  }
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
  await expect(page.getByTestId('crash-screen')).toHaveCount(0);
  await page.getByText('返回工作区').first().click();
  await expect(page.getByTestId('pane')).toHaveCount(2);
});


test('following the system theme: applied before the first paint and on every change, never eye-care', async ({ page }) => {
  await ready(page);
  // Every value the page ever gives data-theme, from the first script on.
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __themes: string[] }).__themes = seen;
    const orig = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function (name: string, value: string) {
      if (name === 'data-theme' && this === document.documentElement) seen.push(value);
      return orig.call(this, name, value);
    };
  });
  const html = page.locator('html');
  const themes = () => page.evaluate(() => (window as unknown as { __themes: string[] }).__themes);

  // A stored dark theme with following on, on a light system: light from the first script,
  // dark never drawn.
  await page.evaluate(() => {
    localStorage.setItem('tarnwheel:theme', 'dark');
    localStorage.setItem('tarnwheel:theme-follow-system', '1');
  });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.reload();
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  await expect(html).toHaveAttribute('data-theme', 'light');
  expect(new Set(await themes())).toEqual(new Set(['light']));

  // The system changes while the window is open.
  await page.emulateMedia({ colorScheme: 'dark' });
  await expect(html).toHaveAttribute('data-theme', 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await expect(html).toHaveAttribute('data-theme', 'light');

  // Eye-care is a manual choice: picking it stops following.
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await expect(page.getByTestId('theme-follow-system')).toBeChecked();
  await page.getByTestId('theme-eyecare').click();
  await expect(html).toHaveAttribute('data-theme', 'eyecare');
  await expect(page.getByTestId('theme-follow-system')).not.toBeChecked();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForTimeout(200);
  await expect(html).toHaveAttribute('data-theme', 'eyecare');
  // Following again takes the system's scheme at once, and it is remembered.
  await page.getByTestId('theme-follow-system').check();
  await expect(html).toHaveAttribute('data-theme', 'dark');
  expect(await page.evaluate(() => [localStorage.getItem('tarnwheel:theme'), localStorage.getItem('tarnwheel:theme-follow-system')])).toEqual(['dark', '1']);
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});

/** Drags a file from the desktop onto the element as the web view reports it: a uri-list. */
async function dropFile(page: Page, testId: string, file: string, only: 'dragover' | 'both' = 'both') {
  await page.getByTestId(testId).evaluate(
    (el, [uri, only]) => {
      const r = el.getBoundingClientRect();
      const dt = new DataTransfer();
      dt.setData('text/uri-list', `# from the file manager\r\n${uri}\r\n`);
      const opts = { dataTransfer: dt, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true };
      el.dispatchEvent(new DragEvent('dragover', opts));
      if (only === 'both') el.dispatchEvent(new DragEvent('drop', opts));
    },
    [`file://${encodeURI(file)}`, only] as const,
  );
}

test('a file dropped on the file panel opens as a tab; dropped elsewhere it opens nothing and the page stays', async ({ page, backend }) => {
  await ready(page);
  const file = path.join(backend.root, 'outside', 'drop me 笔记.txt');
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, 'dropped text\n');
  const url = page.url();

  // Over the pane area (no file drop target) nothing happens.
  await dropFile(page, 'pane-area', file);
  await page.waitForTimeout(300);
  await expect(page.getByTestId('file-tab')).toHaveCount(0);

  await page.getByTestId('file-panel-toggle').click();
  await dropFile(page, 'file-panel-body', file, 'dragover');
  await expect(page.getByText('拖放文件到此处查看 / 编辑')).toBeVisible();
  await dropFile(page, 'file-panel-body', file);
  await expect(page.getByText('拖放文件到此处查看 / 编辑')).toHaveCount(0);
  await expect(page.getByTestId('file-tab').filter({ hasText: 'drop me 笔记.txt' })).toBeVisible();
  expect(page.url()).toBe(url);
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});

test('a workspace’s files view replaces the sidebar and leads back', async ({ page, backend }) => {
  await ready(page);
  const dir = path.join(backend.root, 'projects', 'files-view');
  await openWorkspace(page, dir);
  const row = page.getByTestId('workspace-row').filter({ hasText: 'files-view' });
  await row.locator('.ws-head').hover();
  await row.getByRole('button', { name: '查看文件' }).click();
  await expect(page.getByTestId('files-sidebar')).toContainText('files-view');
  await expect(page.getByTestId('sidebar')).toHaveCount(0);
  await page.getByTestId('files-sidebar').getByRole('button', { name: /返回工作区/ }).click();
  await expect(page.getByTestId('sidebar')).toBeVisible();
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});

// The update check against the shell's own updater: a signed manifest served on loopback, a
// package whose signature is checked before it replaces the program (a copy, here).
test('the update checker finds, verifies and stages a signed update; a bad signature is refused', async ({ context }) => {
  test.setTimeout(90_000);
  const scratch = mkdtempSync(path.join(tmpdir(), 'tw-update-'));
  const program = path.join(scratch, 'tarnwheel');
  copyFileSync(BACKEND, program);
  const pkg = Buffer.concat([Buffer.from('#!/bin/sh\necho staged update\n'), Buffer.alloc(4000 - 29, 0x23)]);
  // The second half of the package waits until the test has seen the progress.
  let releaseRest: () => void = () => {};
  const rest = new Promise<void>((r) => (releaseRest = r));
  let firstDownload = true;
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pub = Buffer.from(publicKey.export({ format: 'jwk' }).x!, 'base64url').toString('base64');
  let signature = sign(null, Buffer.from('something else'), privateKey).toString('base64');
  let server: Server | null = null;
  let backend: Backend | null = null;
  try {
    server = createServer((req, res) => {
      const port = (server!.address() as { port: number }).port;
      if (req.url === '/manifest.json') {
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify({
          version: '99.1.0',
          notes: 'Faster and calmer',
          pub_date: '2030-01-01T00:00:00Z',
          platforms: { 'linux-x86_64': { url: `http://127.0.0.1:${port}/package`, signature } },
        }));
      } else if (req.url === '/package') {
        res.setHeader('content-length', String(pkg.length));
        if (firstDownload) {
          // The refused download (bad signature) goes through at once.
          firstDownload = false;
          res.end(pkg);
          return;
        }
        res.write(pkg.subarray(0, pkg.length / 2));
        void rest.then(() => res.end(pkg.subarray(pkg.length / 2)));
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    await new Promise<void>((r) => server!.listen(0, '127.0.0.1', () => r()));
    const port = (server.address() as { port: number }).port;
    backend = await startBackend({ binary: program, env: { NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' } });
    const db = path.join(backend.root, 'data', 'com.tarnwheel.desktop', 'tarnwheel.db');
    const page = await context.newPage();
    await page.goto(backend.url);
    await ready(page);
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', db,
      `INSERT OR REPLACE INTO app_settings(key, value) VALUES ('updater_endpoint', 'http://127.0.0.1:${port}/manifest.json'), ('updater_public_key', '${pub}');`]);

    // The version shown is the one the shell reports, the one the manifest is compared with.
    const version = (await callFromPage(page, 'plugin:app|version')).ok as string;
    expect(version).toMatch(/^\d+\.\d+\.\d+/);
    await expect(page.getByTestId('sidebar').locator('.version')).toHaveText(`v${version}`);
    await page.getByTestId('settings-button').click();
    await page.getByTestId('settings-tab-about').click();
    const about = page.getByTestId('settings-page-about');
    await expect(about).toContainText(`当前版本 v${version}`);
    const size = statSync(program).size;
    await about.getByRole('button', { name: '检查更新' }).click();
    await expect(about).toContainText('检查更新失败，请检查网络后重试');
    expect(statSync(program).size).toBe(size);

    signature = sign(null, pkg, privateKey).toString('base64');
    await about.getByRole('button', { name: '重试' }).click();
    await expect(about).toContainText('发现新版本 v99.1.0 · 正在后台下载 50%');
    await expect(about.locator('progress')).toHaveAttribute('value', '0.5');
    expect(statSync(program).size).toBe(size);
    releaseRest();
    await expect(about).toContainText('新版本 v99.1.0 已就绪');
    expect(readFileSync(program)).toEqual(pkg);
    await expect(page.getByRole('button', { name: '更新 v99.1.0' })).toHaveCount(0); // the settings view shows no sidebar
    await about.getByRole('button', { name: '立即重启更新' }).click();
    const dialog = page.getByRole('dialog', { name: '发现新版本' });
    await expect(dialog).toContainText('新版本 v99.1.0 已就绪，立即重启以完成更新？');
    await dialog.getByRole('button', { name: '稍后' }).click();
    await expect(dialog).toHaveCount(0);
    await page.getByText('返回工作区').first().click();
    await expect(page.getByTestId('sidebar').getByRole('button', { name: '更新 v99.1.0' })).toBeVisible();
    await expect(page.locator('#global-error-bar')).toHaveCount(0);
  } finally {
    if (backend) await stopBackend(backend);
    await new Promise<void>((r) => (server ? server.close(() => r()) : r()));
    rmSync(scratch, { recursive: true, force: true });
  }
});

test('tour: the workspace gate moves on when any workspace opens; a replayed chapter walks the settings pages and ends', async ({ page, backend }) => {
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  const tour = page.getByTestId('tour');
  await expect(tour).toContainText('欢迎使用 TarnWheel');
  await expect(tour).toContainText('起步 · 1/5');
  await expect(tour.getByRole('button', { name: '上一步' })).toBeDisabled();
  await page.keyboard.press('ArrowRight');
  await expect(tour).toContainText('起步 · 2/5');
  // A gated step offers to skip instead of "next"; the card points at its anchor.
  await expect(tour.getByRole('button', { name: '跳过此步' })).toBeVisible();
  await expect(page.locator('.tour-cutout')).toHaveCount(1);
  // The element pointed at stays usable through the cut-out: any workspace opened moves on.
  const dir = path.join(backend.root, 'projects', 'toured');
  mkdirSync(dir, { recursive: true });
  await page.getByTestId('open-workspace').click();
  await page.getByTestId('path-prompt-input').fill(dir);
  await page.getByTestId('path-prompt-input').press('Enter');
  await expect(tour).toContainText('起步 · 3/5');
  await expect(tour).toContainText('新建任务');
  await expect(page.getByTestId('workspace-row').filter({ hasText: 'toured' })).toBeVisible();
  // Back on the gated step, the example workspace moves it on as well.
  await page.keyboard.press('ArrowLeft');
  await expect(tour).toContainText('起步 · 2/5');
  await tour.getByRole('button', { name: '打开示例工作区' }).click();
  await expect(tour).toContainText('起步 · 3/5');
  await page.keyboard.press('ArrowLeft');
  await expect(tour).toContainText('起步 · 2/5');
  // The rest of the window does not take the pointer while the tour is open.
  await page.mouse.click(640, 500);
  await expect(tour).toContainText('起步 · 2/5');
  await tour.getByRole('button', { name: '退出引导' }).click();
  await expect(tour).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('tarnwheel:tour-completed'))).toBe('1');

  // The settings chapter alone, from the General page.
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.locator('.chapter-list li').filter({ hasText: '设置' }).getByRole('button', { name: '重看' }).click();
  await expect(tour).toContainText('设置 · 1/7');
  for (const [i, id] of (['general', 'modelProviders', 'plugins', 'skills', 'mcpServers', 'usage'] as const).entries()) {
    await expect(tour).toContainText(`设置 · ${i + 1}/7`);
    await expect(page.getByTestId(`settings-page-${id}`)).toBeVisible();
    await page.keyboard.press('ArrowRight');
  }
  await expect(tour).toContainText('设置 · 7/7');
  await expect(page.getByTestId('app-frame')).toHaveAttribute('data-view', 'workspace');
  await expect(tour.getByRole('button', { name: '完成' })).toBeVisible();
  await page.keyboard.press('ArrowRight');
  await expect(tour).toHaveCount(0);
  // Only that chapter is marked done.
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await expect(page.locator('.chapter-list li').filter({ hasText: '设置' }).locator('[data-icon="check"]')).toHaveCount(1);
  await expect(page.locator('.chapter-list li').filter({ hasText: '起步' }).locator('[data-icon="check"]')).toHaveCount(0);
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});

test('tour: a step whose anchor is disabled shows a centred card over a fully dimmed window', async ({ page }) => {
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  // Point the welcome step's successor at the terminal toggle, which is disabled without a workspace.
  const disabled = await page.locator('[data-tour="terminal-toggle"]').isDisabled();
  expect(disabled).toBe(true);
  await page.evaluate(() => {
    const tw = (window as unknown as { __tarnwheel: { store: { setState: (p: unknown) => void } } }).__tarnwheel;
    tw.store.setState({ tourOpen: true, tourPosition: { chapterIndex: 0, stepIndex: 0 } });
    document.querySelector('[data-tour="terminal-toggle"]')!.setAttribute('data-tour', 'open-workspace');
    document.querySelector('[data-testid="open-workspace"]')!.setAttribute('data-tour', 'moved-away');
  });
  await page.keyboard.press('ArrowRight');
  await expect(page.getByTestId('tour')).toContainText('起步 · 2/5');
  await expect(page.locator('.tour-cutout')).toHaveCount(0);
  await expect(page.locator('.tour-dim')).toHaveCount(1);
  const card = (await page.locator('.tour-card').boundingBox())!;
  expect(Math.abs(card.x + card.width / 2 - 640)).toBeLessThan(2);
});

test('dragging a pane header: centre swaps, an edge docks; a short press is a click', async ({ page }) => {
  await ready(page);
  const panes = page.getByTestId('pane');
  await panes.first().getByRole('button', { name: '左右切分' }).click();
  await expect(panes).toHaveCount(2);
  const ids = () => panes.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.paneId!));
  const [a, b] = await ids();
  const header = (id: string) => page.locator(`[data-pane-id="${id}"] .pane-header .pane-sep`);
  const box = async (id: string) => (await page.locator(`[data-pane-id="${id}"]`).boundingBox())!;
  const drag = async (from: string, x: number, y: number, moves = 8) => {
    const h = (await header(from).boundingBox())!;
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(x, y, { steps: moves });
    await page.mouse.up();
  };

  // Into the middle of the other pane: the two change places, the dragged one selected.
  let target = await box(a!);
  await drag(b!, target.x + target.width / 2, target.y + target.height / 2);
  await expect.poll(ids).toEqual([b, a]);
  await expect(page.locator(`[data-pane-id="${b}"]`)).toHaveClass(/selected/);

  // Onto the bottom edge of the other pane: stacked, the dragged one below.
  target = await box(b!);
  await drag(a!, target.x + target.width / 2, target.y + target.height - 15);
  await expect.poll(async () => (await box(a!)).y > (await box(b!)).y + 50).toBe(true);
  expect(Math.abs((await box(a!)).x - (await box(b!)).x)).toBeLessThan(2);

  // A press that moves less than 5 px changes nothing.
  const before = await ids();
  const h = (await header(a!).boundingBox())!;
  await page.mouse.move(h.x + 2, h.y + 5);
  await page.mouse.down();
  await page.mouse.move(h.x + 5, h.y + 7);
  await page.mouse.up();
  expect(await ids()).toEqual(before);
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});
