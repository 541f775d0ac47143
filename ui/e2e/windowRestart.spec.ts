// The real window (GTK + WebKitGTK under Xvfb, with a window manager as on a desktop) across
// restarts: it keeps one set of window controls (the page's), comes back at the size and in the
// maximised state it was left in, and its page brings back the file panel with its tab and a
// task's unsent text; in that window Ctrl+` puts the keys in the terminal's shell and closing
// it gives them back to the composer. Chromium is a second client of the same program: it
// reads what the window kept and tells where the page's controls are. Screenshots go to
// test-results/screenshots.
import { test, expect, callFromPage, ready, startBackend, stopBackend, restartBackend, type Backend } from './fixtures';
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const SHOTS = process.env.TW_SHOTS ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../test-results/screenshots');

const x = (b: Backend, cmd: string, ...args: string[]) => execFileSync(cmd, ['-display', b.env.DISPLAY!, ...args], { encoding: 'utf8' });
const xdo = (b: Backend, ...args: string[]) => execFileSync('xdotool', args, { encoding: 'utf8', env: { ...process.env, DISPLAY: b.env.DISPLAY! } });

/** The program's window, once it is mapped. */
async function windowId(b: Backend): Promise<string> {
  let id = '';
  await expect
    .poll(() => {
      try {
        id = xdo(b, 'search', '--onlyvisible', '--name', '^TarnWheel$').trim().split('\n')[0] ?? '';
      } catch {
        id = '';
      }
      return id;
    }, { timeout: 20_000 })
    .not.toBe('');
  return id;
}

function geometry(b: Backend, id: string): { width: number; height: number } {
  const m = /Geometry: (\d+)x(\d+)/.exec(xdo(b, 'getwindowgeometry', id))!;
  return { width: Number(m[1]), height: Number(m[2]) };
}

const maximized = (b: Backend, id: string) => /_NET_WM_STATE_MAXIMIZED_VERT/.test(x(b, 'xprop', '-id', id, '_NET_WM_STATE'));
const kept = async (page: Page) => (await callFromPage(page, 'get_window_prefs')).ok as Record<string, string>;
const pageConnections = (b: Backend) => (b.stderr().match(/page connected/g) ?? []).length;

test('the real window comes back as it was left, with one set of controls and the terminal taking the keys', async ({ context }) => {
  test.setTimeout(180_000);
  mkdirSync(SHOTS, { recursive: true });
  let b = await startBackend({ windowed: true, windowManager: true, env: { SHELL: '/bin/bash' } });
  try {
    let page = context.pages()[0] ?? (await context.newPage());
    await page.goto(b.url);
    await ready(page);
    // The window's own page has restored and written back its layout before this one changes it.
    await expect.poll(() => pageConnections(b), { timeout: 30_000 }).toBeGreaterThanOrEqual(2);
    await page.waitForTimeout(3000);
    let id = await windowId(b);

    // One set of controls: the manager draws no frame or title bar of its own around the page.
    expect(x(b, 'xprop', '-id', id, '_NET_FRAME_EXTENTS')).toMatch(/= 0, 0, 0, 0/);
    execFileSync('import', ['-display', b.env.DISPLAY!, '-window', 'root', path.join(SHOTS, 'window-one-set-of-controls.png')]);

    // A workspace with a file, a task shown in the one pane, its file open, unsent text.
    const dir = path.join(b.root, 'projects', 'kept');
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'README.md'), '# kept\n');
    // With a window, opening a folder asks GTK's own chooser: the command it would end in.
    const ws = (await callFromPage(page, 'open_workspace', { path: dir })).ok as { id: number };
    expect(ws.id).toBeGreaterThan(0);
    const made = await callFromPage(page, 'create_task', { workspaceId: ws.id, title: 'kept task', model: 'opus', effort: 'high', permissionMode: 'default', cliKind: 'claude', providerId: null, providerModel: null });
    expect(made.err).toBeUndefined();
    const taskId = (made.ok as { id: number }).id;
    await page.reload();
    await ready(page);
    await page.getByTestId('sidebar').getByTestId('task-row').filter({ hasText: 'kept task' }).click();
    await expect(page.getByTestId('pane')).toHaveCount(1);
    const composer = page.locator('[data-testid="pane"].selected').getByTestId('composer-input');
    await composer.fill('unsent words');
    await page.keyboard.press('Control+p');
    await page.getByTestId('files-palette-input').fill('README');
    await page.getByTestId('files-palette-input').press('Enter');
    await expect(page.getByTestId('file-tab')).toContainText('README.md');
    await expect.poll(async () => (await kept(page))['task-composers'] ?? '', { timeout: 10_000 }).toContain('unsent words');
    await expect.poll(async () => (await kept(page))['file-tabs'] ?? '', { timeout: 10_000 }).toContain('README.md');
    expect((await kept(page))['filepanel-open']).toBe('1');

    // The window made smaller by the manager, then the program ended and started again.
    xdo(b, 'windowsize', id, '1000', '700');
    await expect.poll(() => geometry(b, id)).toEqual({ width: 1000, height: 700 });
    b = await restartBackend(b);
    id = await windowId(b);
    await expect.poll(() => geometry(b, id), { timeout: 20_000 }).toEqual({ width: 1000, height: 700 });
    expect(maximized(b, id)).toBe(false);
    page = await context.newPage();
    await page.goto(b.url);
    await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
    await expect(page.getByTestId('pane')).toHaveCount(1);
    await expect(page.locator('[data-testid="pane"].selected').getByTestId('composer-input')).toHaveValue('unsent words');
    await expect(page.getByTestId('file-panel')).not.toHaveCSS('width', '0px');
    await expect(page.getByTestId('file-tab')).toContainText('README.md');
    await expect(page.getByTestId('file-view')).toContainText('kept');
    await page.screenshot({ path: path.join(SHOTS, 'window-restart-restored.png') });

    // Maximised from the page's own button, it comes back maximised, and leaves that state for
    // the size it had before.
    await expect.poll(() => pageConnections(b), { timeout: 30_000 }).toBeGreaterThanOrEqual(2);
    expect((await callFromPage(page, 'plugin:window|toggle_maximize')).err).toBeUndefined();
    await expect.poll(() => maximized(b, id), { timeout: 10_000 }).toBe(true);
    await page.close();
    b = await restartBackend(b);
    id = await windowId(b);
    await expect.poll(() => maximized(b, id), { timeout: 20_000 }).toBe(true);
    page = await context.newPage();
    await page.goto(b.url);
    await ready(page);
    await expect.poll(() => pageConnections(b), { timeout: 30_000 }).toBeGreaterThanOrEqual(2);

    // In the real window, filling the screen as this page fills its view: the composer where
    // this page shows it. Ctrl+` and what is typed then reach the shell; the composer keeps its
    // text untouched, and has the keys again once the panel closes.
    const box = (await page.locator('[data-testid="pane"].selected').getByTestId('composer-input').boundingBox())!;
    xdo(b, 'windowactivate', '--sync', id);
    // The box's middle, right of its text: the window's panels need not split the width as this
    // page's do, so a point near the box's edge may fall beside it there.
    xdo(b, 'mousemove', '--window', id, String(Math.round(box.x + box.width / 2)), String(Math.round(box.y + box.height / 2)), 'click', '1');
    await page.waitForTimeout(300);
    // The composer has the keys before the panel opens: a letter typed reaches it, and goes again.
    const composerText = async () => JSON.parse((await kept(page))['task-composers'] ?? '{}')[String(taskId)]?.[0]?.text;
    xdo(b, 'type', 'q');
    await expect.poll(composerText, { timeout: 10_000 }).toBe('unsent wordsq');
    xdo(b, 'key', 'BackSpace');
    await expect.poll(composerText, { timeout: 10_000 }).toBe('unsent words');
    xdo(b, 'key', '--clearmodifiers', 'ctrl+grave');
    // The window keeps the panel's open flag once it has opened it.
    await expect.poll(async () => (await kept(page))['terminal-open'], { timeout: 10_000 }).toBe('1');
    await page.waitForTimeout(1500);
    xdo(b, 'type', '--delay', '40', 'echo tw-real-keys > marker.txt');
    xdo(b, 'key', 'Return');
    await expect.poll(() => existsSync(path.join(dir, 'marker.txt')), { timeout: 15_000 }).toBe(true);
    expect(readFileSync(path.join(dir, 'marker.txt'), 'utf8')).toBe('tw-real-keys\n');
    execFileSync('import', ['-display', b.env.DISPLAY!, '-window', 'root', path.join(SHOTS, 'window-terminal-keys.png')]);
    await page.waitForTimeout(1000);
    expect(JSON.parse((await kept(page))['task-composers'] ?? '{}')).toEqual({ [String(taskId)]: [{ kind: 'text', text: 'unsent words' }] });
    xdo(b, 'key', '--clearmodifiers', 'ctrl+grave');
    await expect.poll(async () => (await kept(page))['terminal-open'], { timeout: 10_000 }).toBe('0');
    await page.waitForTimeout(500);
    xdo(b, 'type', '--delay', '40', 'zz');
    await expect.poll(async () => (await kept(page))['task-composers'] ?? '', { timeout: 10_000 }).toContain('zz');

    expect((await callFromPage(page, 'plugin:window|toggle_maximize')).err).toBeUndefined();
    await expect.poll(() => maximized(b, id), { timeout: 10_000 }).toBe(false);
    await expect.poll(() => geometry(b, id), { timeout: 10_000 }).toEqual({ width: 1000, height: 700 });
  } finally {
    await stopBackend(b);
  }
});
