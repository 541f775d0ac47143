import { test, expect, callFromPage } from './fixtures';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

test('the page loads and connects to the backend', async ({ page }) => {
  await expect(page).toHaveTitle('TarnWheel');
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});

test('a command call resolves with its result', async ({ page }) => {
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  expect(await callFromPage(page, 'voice_available')).toEqual({ ok: false });
});

test('an unknown command is rejected with a text naming it, and the page stays usable', async ({ page }) => {
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  const answer = await callFromPage(page, 'no_such_command', { x: 1 });
  expect(answer.ok).toBeUndefined();
  expect(answer.err).toContain('no_such_command');
  // The wire is still good for the next call.
  expect(await callFromPage(page, 'voice_available')).toEqual({ ok: false });
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
});

test('an event emitted by the backend reaches the page', async ({ page, backend }) => {
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  await page.evaluate(() => {
    const w = window as unknown as {
      __tarnwheel: { subscribe: (e: string, h: (p: unknown) => void) => Promise<unknown> };
      __seen: unknown[];
    };
    w.__seen = [];
    return w.__tarnwheel.subscribe('open-with-files-available', (p) => w.__seen.push(p ?? 'null'));
  });
  const file = path.join(backend.root, 'hello.txt');
  writeFileSync(file, 'hello\n');
  expect(await backend.secondLaunch([file])).toBe(0);
  await expect
    .poll(() => page.evaluate(() => (window as unknown as { __seen: unknown[] }).__seen.length), { timeout: 10_000 })
    .toBeGreaterThan(0);
});
