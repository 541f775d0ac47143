// The keyboard in the window's dialogs and pop-ups, in Chromium against the running backend:
// each dialog takes the focus when it opens, Tab and Shift+Tab go round inside it, Escape
// closes it and the focus is back on the button that opened it; Escape closes the git
// panel's branch pop-up too. Screenshots go to test-results/screenshots.
import { test, expect, ready, openWorkspace, callFromPage } from './fixtures';
import type { Locator, Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

test.use({ backendOptions: { env: { TARNWHEEL_SCHEDULER_PERIOD_MS: '3600000' } } });

const focusInDialog = (page: Page) => page.evaluate(() => !!document.activeElement?.closest('.modal-backdrop'));

/** Opens a dialog with `opener`, walks Tab both ways inside it, then leaves it with Escape. */
async function roundTrip(page: Page, opener: Locator, name: string): Promise<void> {
  await opener.click();
  const backdrop = page.locator('.modal-backdrop').last();
  await expect(backdrop, name).toBeVisible();
  await expect.poll(() => focusInDialog(page), { message: `${name}: the dialog has the focus` }).toBe(true);
  const stops = await backdrop.evaluate((el) =>
    Array.from(el.querySelectorAll<HTMLElement>('button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href]')).filter((x) => x.getClientRects().length > 0).length,
  );
  for (let i = 0; i < stops + 2; i++) {
    await page.keyboard.press('Tab');
    expect(await focusInDialog(page), `${name}: Tab ${i + 1} stays inside`).toBe(true);
  }
  for (let i = 0; i < stops + 2; i++) {
    await page.keyboard.press('Shift+Tab');
    expect(await focusInDialog(page), `${name}: Shift+Tab ${i + 1} stays inside`).toBe(true);
  }
  await page.screenshot({ path: path.join(shots, `dialog-${name}.png`) });
  await page.keyboard.press('Escape');
  await expect(page.locator('.modal-backdrop'), name).toHaveCount(0);
  await expect(opener, `${name}: the focus is back on its button`).toBeFocused();
}

test('schedules, shares, bots and board-card dialogs hold the focus and give it back', async ({ page, backend }) => {
  await ready(page);
  mkdirSync(shots, { recursive: true });
  await openWorkspace(page, path.join(backend.root, 'projects', 'dialogs'));
  const footer = page.getByTestId('sidebar');
  await roundTrip(page, footer.getByRole('button', { name: '定时任务' }), 'schedules');
  await roundTrip(page, footer.getByRole('button', { name: '分享管理' }), 'shares');
  await roundTrip(page, footer.getByRole('button', { name: '移动端支持' }), 'bots');
  await footer.getByRole('button', { name: '看板', exact: true }).click();
  await roundTrip(page, page.getByTestId('board-new'), 'board-card');
});

test('Escape closes the git panel’s branch pop-up and leaves the panel open', async ({ page, backend }) => {
  await ready(page);
  const repo = path.join(backend.root, 'projects', 'branches');
  mkdirSync(repo, { recursive: true });
  const git = (...args: string[]) => execFileSync('git', args, { cwd: repo, env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' } });
  git('init', '-q', '-b', 'main');
  git('config', 'user.name', 'e2e');
  git('config', 'user.email', 'e2e@example.invalid');
  writeFileSync(path.join(repo, 'a.txt'), 'one\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'first');
  await openWorkspace(page, repo);
  await page.getByTestId('pane').first().getByLabel('选择工作区').selectOption({ label: 'branches' });
  writeFileSync(path.join(repo, 'a.txt'), 'two\n');
  await expect(page.getByTestId('file-panel-toggle')).toContainText('+1', { timeout: 10_000 });
  await page.getByTestId('file-panel-toggle').click();
  const panel = page.getByTestId('git-panel');
  await panel.getByTestId('branch-menu').click();
  await expect(panel.getByTestId('branch-popup')).toBeVisible();
  await expect(panel.getByTestId('branch-search')).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(panel.getByTestId('branch-popup')).toHaveCount(0);
  await expect(panel).toBeVisible();
  // A press outside closes it as well.
  await panel.getByTestId('branch-menu').click();
  await expect(panel.getByTestId('branch-popup')).toBeVisible();
  await page.getByTestId('titlebar').click({ position: { x: 400, y: 20 } });
  await expect(panel.getByTestId('branch-popup')).toHaveCount(0);
  expect((await callFromPage(page, 'list_workspaces')).err).toBeUndefined();
});

test('the composer’s Agent and Permission lists open where all their choices are on screen', async ({ page, backend }) => {
  await ready(page);
  mkdirSync(shots, { recursive: true });
  await openWorkspace(page, path.join(backend.root, 'projects', 'lists'));
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  for (const [id, pick] of [['draft-permission', 'acceptEdits'], ['draft-family', 'codex']] as const) {
    const select = draft.getByTestId(id);
    await select.click();
    const list = page.getByTestId('select-popup');
    await expect(list).toBeVisible();
    const box = (await list.boundingBox())!;
    expect(box.y, id).toBeGreaterThanOrEqual(0);
    expect(box.y + box.height, id).toBeLessThanOrEqual(800);
    const count = await select.locator('option').count();
    await expect(list.getByRole('option')).toHaveCount(count);
    // Every choice is within the list's own box: none is cut off by the window's edge.
    const last = (await list.getByRole('option').last().boundingBox())!;
    expect(last.y + last.height).toBeLessThanOrEqual(box.y + box.height + 1);
    await page.screenshot({ path: path.join(shots, `composer-list-${id}.png`) });
    const value = await select.locator(`option[value="${pick}"]`).textContent();
    await list.getByRole('option', { name: value!, exact: true }).click();
    await expect(list).toHaveCount(0);
    await expect(select).toHaveValue(pick);
  }
  // The draft took the choices: the Codex draft shows its own pickers now.
  await expect(draft.getByTestId('draft-codex-effort')).toBeVisible();
});
