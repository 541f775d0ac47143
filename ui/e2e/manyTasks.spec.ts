// A long-used store: a workspace of 10,000 tasks beside a small one, written into the
// program's own database before it starts, as years of use would have left it.
import { test, expect, ready, startBackend, stopBackend, restartBackend } from './fixtures';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const SHOTS = process.env.TW_SHOTS ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../test-results/screenshots');

// One transaction. The activity times run back from now, five minutes apart (about five
// weeks), so the start-up archive sweep takes most of the big workspace's tasks, as it would
// in a long-used store, and the newest-first order has work to do.
function fillStore(db: string, huge: string, small: string, count: number): void {
  const now = Math.floor(Date.now() / 1000);
  const at = (expr: string) => `strftime('%Y-%m-%dT%H:%M:%S+00:00', ${expr}, 'unixepoch')`;
  const sql = `
    BEGIN;
    INSERT INTO workspaces(name, path, git_detected, created_at, last_opened_at, sort_order)
      VALUES ('huge', '${huge}', 0, ${at(String(now))}, ${at(String(now))}, 0),
             ('small', '${small}', 0, ${at(String(now))}, ${at(String(now))}, 1);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
      INSERT INTO tasks(workspace_id, title, claude_session_id, created_at, updated_at, last_activity_at)
      SELECT (SELECT id FROM workspaces WHERE name = 'huge'), 'huge task ' || i,
             CASE WHEN i % 10 = 0 AND i != ${count} THEN NULL ELSE printf('%08x-1b7d-4c55-9a0e-%012x', i * 7919, i) END,
             ${at(`${now} - (${count} - i) * 300`)}, ${at(`${now} - (${count} - i) * 300`)}, ${at(`${now} - (${count} - i) * 300`)}
      FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2)
      INSERT INTO tasks(workspace_id, title, created_at, updated_at, last_activity_at)
      SELECT (SELECT id FROM workspaces WHERE name = 'small'), 'small task ' || i,
             ${at(`${now} - 3600 + i`)}, ${at(`${now} - 3600 + i`)}, ${at(`${now} - 3600 + i`)}
      FROM n;
    COMMIT;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db], { input: sql });
}

const sql = (db: string, query: string) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, query]).toString().trim();

// The conversation of one task, as Claude Code leaves it under the home.
function writeTranscript(home: string, cwd: string, sessionId: string): void {
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const lines = [
    { type: 'user', promptId: 'p1', uuid: 'u-p1', message: { role: 'user', content: 'where were we?' } },
    { type: 'assistant', promptId: 'p1', message: { role: 'assistant', content: [{ type: 'text', text: 'We left the parser half done.' }] } },
  ];
  writeFileSync(path.join(dir, `${sessionId}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

test('the sidebar lists task rows under a 10,000-task workspace and under a small one beside it, and a task there opens', async ({ context }) => {
  test.setTimeout(180_000);
  // The first start makes the store's schema; the rows go in while the program is stopped.
  let b = await startBackend();
  try {
    const exited = new Promise<void>((r) => b.proc.once('exit', () => r()));
    b.proc.kill('SIGTERM');
    await exited;
    const huge = path.join(b.root, 'huge');
    const small = path.join(b.root, 'small');
    mkdirSync(huge);
    mkdirSync(small);
    const db = path.join(b.root, 'data', 'com.tarnwheel.desktop', 'tarnwheel.db');
    fillStore(db, huge, small, 10_000);
    expect(sql(db, 'SELECT count(*) FROM tasks')).toBe('10002');
    writeTranscript(path.join(b.root, 'home'), huge, sql(db, "SELECT claude_session_id FROM tasks WHERE title = 'huge task 10000'"));

    b = await restartBackend(b);
    const page = context.pages()[0] ?? (await context.newPage());
    const started = Date.now();
    await page.goto(b.url);
    await ready(page);
    const sidebar = page.getByTestId('sidebar');
    const group = (name: string) => sidebar.getByTestId('workspace-row').filter({ has: page.locator('.ws-name', { hasText: new RegExp(`^${name}$`) }) });
    const row = (name: string, title: string) => group(name).getByTestId('task-row').filter({ hasText: new RegExp(`^${title}$`) });
    // Within 30 s of opening the page on this loaded, shared machine (about 2 s when quiet;
    // the page used to stay busy for two minutes first).
    const left = () => Math.max(1_000, 30_000 - (Date.now() - started));
    await expect(row('small', 'small task 2')).toBeVisible({ timeout: left() });
    await expect(row('huge', 'huge task 10000')).toBeVisible({ timeout: left() });
    console.log(`sidebar rows under both workspaces after ${Date.now() - started} ms`);

    // Opening a task there at once, while the start-up archive sweep's answer comes in, shows
    // its conversation within a few seconds.
    const opening = Date.now();
    await row('huge', 'huge task 10000').click();
    const chat = page.getByTestId('chat-view');
    await expect(chat.getByTestId('row-assistant')).toContainText('We left the parser half done.', { timeout: 5_000 });
    await expect(chat).toContainText('where were we?');
    console.log(`conversation shown ${Date.now() - opening} ms after the click`);

    // The sweep takes the tasks idle for more than a week; the rows it leaves stay listed.
    await expect.poll(() => Number(sql(db, 'SELECT count(*) FROM tasks WHERE archived_at IS NOT NULL')), { timeout: 30_000 }).toBeGreaterThan(7_000);
    expect(Number(sql(db, "SELECT count(*) FROM tasks WHERE archived_at IS NULL AND title LIKE 'huge task %'"))).toBeGreaterThan(400);
    await page.waitForTimeout(3_000);
    await expect(row('small', 'small task 2')).toBeVisible();
    await expect(row('huge', 'huge task 10000')).toBeVisible();
    // The newest rows first, the rest on demand.
    await expect(group('huge').getByTestId('task-row')).toHaveCount(200);
    await expect(row('huge', 'huge task 9800')).toHaveCount(0);
    await group('huge').getByTestId('more-task-rows').click();
    await expect(row('huge', 'huge task 9800')).toBeVisible({ timeout: 5_000 });
    await expect(group('huge').getByTestId('task-row')).toHaveCount(400);
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'sidebar-10000-tasks.png') });
    // The timeline and a search matching thousands of titles list the same way.
    await page.getByTestId('view-mode-toggle').click();
    const sections = sidebar.locator('.sb-section');
    await expect(sections.filter({ has: page.getByTestId('more-task-rows') }).first()).toBeVisible();
    const withMore = await sections.evaluateAll((all) => all.findIndex((el) => !!el.querySelector('[data-testid="more-task-rows"]')));
    const bucket = sections.nth(withMore);
    await expect(bucket.getByTestId('task-row')).toHaveCount(200);
    await bucket.getByTestId('more-task-rows').click();
    await expect.poll(() => bucket.getByTestId('task-row').count()).toBeGreaterThan(200);
    await page.getByTestId('view-mode-toggle').click();
    await sidebar.locator('.sb-search > input').fill('huge task');
    const results = page.getByTestId('search-results');
    await expect(results.getByTestId('task-row')).toHaveCount(200);
    await expect(results.getByTestId('task-row').first()).toHaveText('huge task 10000');
    await results.getByTestId('more-task-rows').click();
    await expect(results.getByTestId('task-row')).toHaveCount(400);
    await sidebar.locator('.sb-search > input').press('Escape');
    await expect(results).toHaveCount(0);

    // The page answers at once afterwards: another row opens as quickly.
    const next = Date.now();
    await row('huge', 'huge task 9900').click();
    await expect(page.getByTestId('chat-view')).toHaveAttribute('data-task-id', sql(db, "SELECT id FROM tasks WHERE title = 'huge task 9900'"), { timeout: 3_000 });
    console.log(`another task opened ${Date.now() - next} ms after the click`);
  } finally {
    await stopBackend(b);
  }
});
