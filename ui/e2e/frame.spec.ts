import { test, expect } from './fixtures';
import type { Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

async function ready(page: Page) {
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  // The tour opens by itself on a first start; leaving it once keeps it closed.
  const exit = page.getByTestId('tour-exit');
  if (await exit.isVisible().catch(() => false)) await exit.click();
  await expect(page.getByTestId('tour')).toHaveCount(0);
}

async function openWorkspace(page: Page, dir: string) {
  mkdirSync(dir, { recursive: true });
  await page.getByTestId('open-workspace').click();
  await page.getByTestId('path-prompt-input').fill(dir);
  await page.getByTestId('path-prompt-input').press('Enter');
  await expect(page.getByTestId('workspace-row').filter({ hasText: path.basename(dir) })).toBeVisible();
}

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

test('switch theme and language; both survive a reload; screenshots of the three themes', async ({ page }) => {
  await ready(page);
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
