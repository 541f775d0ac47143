// Browser tabs in Chromium against the running backend in headless mode: there is no window
// for a child web view, so a tab shows the refusal as text; an address a tab must never
// load is refused by the backend before that. The backend's browser commands answer the
// page as the Part's texts say. Screenshot in test-results/screenshots.
import { test, expect, callFromPage, ready } from './fixtures';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

test('a browser tab in headless mode shows why it cannot show a page, and bad addresses are refused', async ({ page }) => {
  await ready(page);
  await page.getByTestId('file-panel-toggle').click();
  await page.getByTestId('browser-new-tab').click();
  const view = page.getByTestId('browser-view');
  await expect(view).toBeVisible();
  await expect(page.getByTestId('browser-tab')).toHaveText(/新标签页/);
  const alert = view.getByRole('alert');
  await expect(alert).toContainText('浏览器标签页需要桌面窗口');
  await expect(alert).toContainText('no window in headless mode');

  // A file address is refused with the checker's reason before the window is asked.
  const address = page.getByTestId('browser-address');
  await address.fill('file:///etc/passwd');
  await address.press('Enter');
  await expect(alert).toContainText('bad url: scheme file: is not opened in a tab (only http, https and about:blank)');
  // Markup in an address stays text.
  await address.fill('javascript:<img src=x onerror=alert(1)>');
  await address.press('Enter');
  await expect(alert).toContainText('bad url: scheme javascript:');
  await expect(view.locator('img')).toHaveCount(0);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'browser-headless.png') });

  // The commands themselves: no view for any tab, pull and close answer null.
  expect(await callFromPage(page, 'browser_back', { tabId: 'x1' })).toEqual({ err: 'no webview for tab x1: there is no window in headless mode' });
  expect(await callFromPage(page, 'browser_pull', { tabId: 'x1' })).toEqual({ ok: null });
  expect(await callFromPage(page, 'browser_close', { tabId: 'x1' })).toEqual({ ok: null });

  // Closing the tab brings the empty panel back.
  await page.getByTestId('browser-tab').getByRole('button', { name: '关闭' }).click();
  await expect(view).toHaveCount(0);
  await expect(page.getByTestId('browser-new-tab')).toBeVisible();
});
