// The chat view while a long turn streams: the real program (headless), Debian's Chromium as
// its page, and the fake `claude` of tests/fakes playing one turn of N display events (rounds of
// two streamed text fragments, a tool call, its result and a streamed thinking fragment). The
// page's long tasks are recorded from the press of Enter that starts the turn (the new task's
// chat opens in that stretch) until a while after its last row is on screen (the turn's end runs
// its own work: the chime, the worktree check, the task list); the longest is compared with the
// 50 ms a main-thread task may take.
//
//   node bench/chat/stream_bench.mjs [--events=5000] [--runs=3] [--profile=N] [--throttle=R] [--trace=MS] [--program=build/tarnwheel] [--chromium=/usr/bin/chromium]
//
// --profile=N also samples the page's JavaScript while the turn streams and prints the N
// functions with the most time of their own, then each stretch of 30 ms or more the page spent
// busy with what ran in it (readable with a bundle built without --minify).
// --trace=MS records Chromium's timeline and prints each main-thread task of MS or more with
// the own time of what ran in it (script, style, layout, paint, garbage collection).
// --throttle=R slows the page's CPU R times (Chromium's own emulation), as a renderer that gets
// a share of a busy machine's cores would run; the figures of a run say which rate they had.
//
// Prints one line per run and a summary; exits 1 when the set-up fails, 2 when a run's longest
// task is over the target.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { SOURCE, flag, load, startProgram, stopProgram, startBrowser, ready, invoke, printProfile, printBusyStretches, startTrace, printLongTraceTasks, watchLongTasks, longTasksBetween, runLongTaskRuns } from '../common/browser.mjs';

const EVENTS = Number(flag('events', '5000'));
const RUNS = Number(flag('runs', '3'));
const TARGET_MS = 50;
const PROFILE = Number(flag('profile', '0'));
const THROTTLE = Number(flag('throttle', '1'));
const TRACE = Number(flag('trace', '0'));
// How long after the last row the end of the turn is still watched.
const SETTLE_MS = 1000;
const FAKE_CLAUDE = path.join(SOURCE, 'tests/fakes/claude/claude');
const SESSION = '7d3f3c1e-5a55-4c2b-9b1e-00000000b3e1';

const write = (line) => ({ write: line });
const delta = (type, body) => write({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type, ...body } } });
const assistant = (content) => write({ type: 'assistant', message: { content }, parent_tool_use_id: null });

function scenario() {
  const steps = [{ read: 'user', echo: true }, write({ type: 'system', subtype: 'init', session_id: SESSION })];
  const rounds = Math.max(1, Math.round(EVENTS / 5));
  for (let i = 0; i < rounds; i++) {
    steps.push(delta('text_delta', { text: `Step ${i}: ` }), delta('text_delta', { text: 'working. ' }));
    // The finished message Claude Code writes after its fragments; the view shows it only once.
    steps.push(assistant([{ type: 'text', text: `Step ${i}: working. ` }]));
    steps.push(assistant([{ type: 'tool_use', id: `toolu_${i}`, name: 'Read', input: { file_path: `/w/file-${i}.ts` } }]));
    steps.push(write({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: `toolu_${i}`, content: `line 1 of file ${i}\nline 2` }] }, parent_tool_use_id: null }));
    steps.push(delta('thinking_delta', { thinking: `thought ${i}` }));
  }
  steps.push(assistant([{ type: 'text', text: 'FINAL-MARKER' }]), write({ type: 'result', subtype: 'success', is_error: false }));
  return { steps, events: rounds * 5 + 2 };
}

async function oneRun(n) {
  const program = await startProgram();
  const browser = await startBrowser();
  try {
    const { page } = browser;
    await page.goto(program.url);
    await ready(page);
    const { steps, events } = scenario();
    const scenarioFile = path.join(program.root, 'scenario.json');
    const log = path.join(program.root, 'fake-log');
    mkdirSync(log, { recursive: true });
    writeFileSync(scenarioFile, JSON.stringify({ runs: [steps] }));
    await invoke(page, 'set_cli_path', { kind: 'claude', value: FAKE_CLAUDE });
    await invoke(page, 'set_env_vars', { list: [{ key: 'FAKE_CLAUDE_SCENARIO', value: scenarioFile }, { key: 'FAKE_CLAUDE_LOG', value: log }] });

    const wsDir = path.join(program.root, 'projects', 'chat-bench');
    mkdirSync(wsDir, { recursive: true });
    await page.getByTestId('open-workspace').click();
    await page.getByTestId('path-prompt-input').fill(wsDir);
    await page.getByTestId('path-prompt-input').press('Enter');
    await page.getByTestId('workspace-row').filter({ hasText: 'chat-bench' }).waitFor();

    // The first task of a fresh program has the id 1. The page notes when its first and last
    // event arrive and every long task with its start, so only the streaming is counted.
    await watchLongTasks(page);
    await page.evaluate(() => {
      const w = window;
      w.__events = { first: 0, last: 0, count: 0, times: [] };
      return w.__tarnwheel.subscribe('event/1', () => {
        const now = performance.now();
        if (w.__events.count++ === 0) w.__events.first = now;
        w.__events.last = now;
        w.__events.times.push(now);
      });
    });

    await page.locator('.new-task').click();
    const draft = page.locator('[data-testid="pane"].selected .draft-body');
    await draft.locator('label select').first().selectOption({ label: 'chat-bench' });
    const input = draft.getByTestId('composer-input');
    await input.fill('go');
    const cdp = PROFILE > 0 || THROTTLE !== 1 || TRACE > 0 ? await browser.context.newCDPSession(page) : null;
    if (cdp && THROTTLE !== 1) await cdp.send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
    if (cdp && PROFILE > 0) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    const trace = cdp && TRACE > 0 ? await startTrace(cdp) : null;
    const t0 = Date.now();
    const pressedAt = await page.evaluate(() => performance.now());
    await input.press('Enter');
    const chat = page.getByTestId('chat-view');
    // The end is looked for once a frame by the page itself, at the conversation's last row and
    // the send button only: a locator's text search walks the whole page in every frame while
    // it waits, which would count the probe's work as the chat's.
    const shownAt = await page.evaluate(
      (limit) =>
        new Promise((resolve, reject) => {
          const until = performance.now() + limit;
          const tick = () => {
            const view = document.querySelector('[data-testid="chat-view"]');
            const last = view?.querySelector('[data-testid="conversation"] > .row-wrap:last-of-type');
            if (last?.textContent?.includes('FINAL-MARKER') && view.querySelector('[data-testid="send"]')) resolve(performance.now());
            else if (performance.now() > until) reject(new Error('the turn was not shown in time'));
            else requestAnimationFrame(tick);
          };
          tick();
        }),
      240_000,
    );
    const wall = Date.now() - t0;
    await page.waitForTimeout(SETTLE_MS);
    // A task still running when the wait ends is reported once it has ended.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    if (cdp && PROFILE > 0) {
      const { profile } = await cdp.send('Profiler.stop');
      printProfile(profile, PROFILE);
      printBusyStretches(profile, 30, PROFILE);
    }
    if (trace) printLongTraceTasks(await trace.stop(), TRACE, 8);
    const lastTool = await chat.getByTestId('row-tool').last().textContent();
    if (!lastTool?.includes(`/w/file-${Math.round(EVENTS / 5) - 1}.ts`)) throw new Error(`the last tool row is not the turn's last: ${lastTool}`);

    const seen = await page.evaluate(() => window.__events);
    const longOnes = await longTasksBetween(page, pressedAt, shownAt + SETTLE_MS);
    const during = longOnes.map((e) => e.duration);
    // Where in the turn each long task fell: the events that had arrived when it started.
    const where = longOnes.map((e) => {
      const at = e.start > shownAt ? `${Math.round(e.start - shownAt)} ms after the last row` : `after event ${seen.times.filter((t) => t <= e.start).length}`;
      return `${Math.round(e.duration)} ms ${at}`;
    });
    const max = Math.round(Math.max(0, ...during));
    const total = Math.round(during.reduce((a, b) => a + b, 0));
    const streamMs = Math.round(shownAt - seen.first);
    const rate = THROTTLE !== 1 ? `, page CPU slowed ${THROTTLE}×` : '';
    console.log(
      `run ${n}: ${seen.count} events (scenario ${events}) streamed and shown in ${streamMs} ms (send to last row ${wall} ms); ` +
        `long tasks from the send to the end: ${during.length}, ${total} ms blocked, longest ${max} ms (target < ${TARGET_MS} ms); load ${load()}${rate}`,
    );
    if (cdp) await cdp.detach();
    if (where.length > 0) console.log(`  long tasks: ${where.slice(0, 12).join('; ')}${where.length > 12 ? '; …' : ''}`);
    return max;
  } finally {
    await browser.close();
    await stopProgram(program);
  }
}

await runLongTaskRuns('stream_bench', RUNS, TARGET_MS, `chat streaming, ${EVENTS} events${THROTTLE !== 1 ? `, page CPU slowed ${THROTTLE}×` : ''}: longest main-thread task`, oneRun);
