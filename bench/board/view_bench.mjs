// The board view over 10,000 cards: the real program (headless) with Debian's Chromium as its
// page. The cards (a tenth of them waiting for another card, a few tags each) are made through
// `board_create_card`; then the board is opened from the sidebar, and the time until its
// columns show every card's count and their first tiles is taken, with the page's long tasks
// (main-thread work over 50 ms) from the click on; then each column is scrolled to its end
// and back in steps, and the longest frame of that is taken too.
//
//   node bench/board/view_bench.mjs [--cards=10000] [--runs=2] [--profile=N] [--program=build/tarnwheel] [--chromium=/usr/bin/chromium]
//
// --profile=N samples the page's JavaScript from the click to the shown board and prints the N
// functions with the most time of their own (readable with a bundle built without --minify).
//
// The data arrives as one answer (the listing, about 4.7 MB here); receiving and reading it is
// one task of its own, reported apart; the view renders in the tasks after it. Exits 1 when the set-up fails, 2 when a task other than that one is over
// the 50 ms target.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { flag, load, startProgram, stopProgram, startBrowser, ready, invoke, printProfile, watchLongTasks, longTasksBetween, runLongTaskRuns } from '../common/browser.mjs';

const CARDS = Number(flag('cards', '10000'));
const RUNS = Number(flag('runs', '2'));
const TARGET_MS = 50;
const PROFILE = Number(flag('profile', '0'));
const COLUMNS = ['planning', 'pending', 'review', 'done'];

async function fill(page, workspaceId) {
  await page.evaluate(
    async ([n, ws, columns]) => {
      const tw = window.__tarnwheel;
      const ids = [];
      for (let i = 0; i < n; i += 200) {
        const batch = [];
        for (let j = i; j < Math.min(n, i + 200); j++) {
          const input = {
            title: `card ${j}: ${'a task title that wraps onto a second line '.slice(0, 20 + (j % 25))}`,
            description: `description of card ${j}`,
            column: columns[j % columns.length],
            priority: ['high', 'medium', 'low'][j % 3],
            dueDate: j % 7 === 0 ? '2026-01-01' : null,
            tags: j % 4 === 0 ? ['ui', `t${j % 10}`] : [],
            workspaceId: ws,
            useWorktree: false,
            cliKind: 'claude',
          };
          batch.push(tw.invoke('board_create_card', { input }).then((c) => c.id));
        }
        ids.push(...(await Promise.all(batch)));
      }
      // A tenth wait for the card made before them.
      const deps = [];
      for (let k = 10; k < ids.length; k += 10) deps.push(tw.invoke('board_add_dependency', { cardId: ids[k], dependsOnCardId: ids[k - 1] }));
      await Promise.all(deps);
    },
    [CARDS, workspaceId, COLUMNS],
  );
}

async function oneRun(n) {
  const program = await startProgram();
  const browser = await startBrowser();
  try {
    const { page } = browser;
    await page.goto(program.url);
    await ready(page);
    const wsDir = path.join(program.root, 'projects', 'board-bench');
    mkdirSync(wsDir, { recursive: true });
    await page.getByTestId('open-workspace').click();
    await page.getByTestId('path-prompt-input').fill(wsDir);
    await page.getByTestId('path-prompt-input').press('Enter');
    await page.getByTestId('workspace-row').filter({ hasText: 'board-bench' }).waitFor();
    const ws = (await invoke(page, 'list_workspaces')).find((w) => w.name === 'board-bench');
    const f0 = Date.now();
    await fill(page, ws.id);
    const filled = Date.now() - f0;

    await watchLongTasks(page);
    await page.evaluate(() => {
      // The listing's answer: when its frame arrives and how long reading it takes.
      window.__listing = null;
      const parse = JSON.parse;
      JSON.parse = function (text, ...rest) {
        const t = performance.now();
        const out = parse.call(this, text, ...rest);
        if (typeof text === 'string' && text.length > 1_000_000) window.__listing = { start: t, ms: performance.now() - t, bytes: text.length };
        return out;
      };
    });
    const cdp = PROFILE > 0 ? await browser.context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    const opened = await page.evaluate(() => performance.now());
    await page.getByTestId('sidebar').getByRole('button', { name: '看板', exact: true }).click();
    // Every card counted in its column (the loop may have dispatched a few pending ones meanwhile).
    await page.waitForFunction(
      (n) => [...document.querySelectorAll('[data-testid="board-column-count"]')].reduce((a, e) => a + Number(e.textContent), 0) === n,
      CARDS,
      { timeout: 60_000, polling: 50 },
    );
    await page.locator('[data-testid="board-column-pending"] [data-testid="board-card"]').first().waitFor();
    const shown = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now())))));
    if (cdp) printProfile((await cdp.send('Profiler.stop')).profile, PROFILE);
    const tiles = await page.locator('[data-testid="board-card"]').count();

    // Scrolling: each column to its end and back, a screen per frame.
    const scrolled = await page.evaluate(async () => {
      const frames = [];
      for (const body of document.querySelectorAll('.board-column-body')) {
        for (const dir of [1, -1]) {
          for (let i = 0; i < 40; i++) {
            const t = performance.now();
            body.scrollTop += dir * body.clientHeight * 3;
            await new Promise((r) => requestAnimationFrame(() => r()));
            frames.push(performance.now() - t);
            if ((dir > 0 && body.scrollTop + body.clientHeight >= body.scrollHeight - 1) || (dir < 0 && body.scrollTop === 0)) break;
          }
        }
      }
      return { frames: frames.length, longest: Math.max(...frames) };
    });
    const longs = await longTasksBetween(page, opened);
    const listing = await page.evaluate(() => window.__listing);
    // The listing's own task: the one that holds its reading.
    const isListing = (e) => listing && e.start <= listing.start && e.start + e.duration >= listing.start + listing.ms;
    const others = longs.filter((e) => !isListing(e)).map((e) => e.duration);
    const max = Math.round(Math.max(0, ...others));
    const listingTask = longs.find(isListing);
    console.log(
      `run ${n}: ${CARDS} cards (made in ${filled} ms); board shown in ${Math.round(shown - opened)} ms with ${tiles} tiles mounted; ` +
        `listing ${listing ? `${(listing.bytes / 1e6).toFixed(1)} MB read in ${Math.round(listing.ms)} ms (its task ${listingTask ? Math.round(listingTask.duration) : '< 50'} ms)` : 'not seen'}; ` +
        `other long tasks ${others.length}, longest ${max} ms (target < ${TARGET_MS} ms); scrolling ${scrolled.frames} frames, longest ${Math.round(scrolled.longest)} ms; load ${load()}`,
    );
    return max;
  } finally {
    await browser.close();
    await stopProgram(program);
  }
}

await runLongTaskRuns('view_bench', RUNS, TARGET_MS, `board view, ${CARDS} cards: longest main-thread task besides reading the listing`, oneRun);
