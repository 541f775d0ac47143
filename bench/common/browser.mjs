// The real program under a browser benchmark: started headless on fresh folders, with Debian's
// Chromium (driven through the Playwright library from ui/node_modules) as its page, and the
// page's long tasks (main-thread work over 50 ms) counted by a PerformanceObserver.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

export const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(SOURCE, 'ui/package.json'));
const { chromium } = require('playwright-core');

/** `--name=value` from the command line, or the fallback. */
export function flag(name, fallback) {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : fallback;
}

/** The machine's load averages as `uptime` prints them, for the report line. */
export function load() {
  try {
    return readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(', ');
  } catch {
    return '?';
  }
}

// Programs still running when the benchmark ends (an error, a time-out, Ctrl+C) go with it.
const running = new Map();
const profiles = new Set();
process.on('exit', () => {
  for (const [proc, root] of running) {
    proc.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  }
  for (const dir of profiles) rmSync(dir, { recursive: true, force: true });
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130));

export async function startProgram(program = flag('program', path.join(SOURCE, 'build/tarnwheel'))) {
  const root = mkdtempSync(path.join(tmpdir(), 'tw-bench-'));
  const env = { ...process.env };
  for (const [key, dir] of [
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_STATE_HOME', 'state'],
    ['XDG_RUNTIME_DIR', 'runtime'],
    ['HOME', 'home'],
  ]) {
    mkdirSync(path.join(root, dir), { recursive: true, mode: 0o700 });
    env[key] = path.join(root, dir);
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // Started in its own folder: what it or the fake CLIs it runs write relative to their
  // working folder goes away with the folder, not into the checkout.
  const proc = spawn(path.resolve(program), ['--headless'], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  running.set(proc, root);
  proc.once('exit', () => running.delete(proc));
  let errText = '';
  proc.stderr.on('data', (d) => (errText += d.toString()));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no URL in 15 s; stderr:\n${errText}`)), 15_000);
    readline.createInterface({ input: proc.stdout }).once('line', (l) => {
      clearTimeout(timer);
      resolve(l.trim());
    });
    proc.once('exit', (code) => reject(new Error(`the program exited with ${code}; stderr:\n${errText}`)));
  });
  return { url, root, env, proc, stderr: () => errText };
}

export async function stopProgram(p) {
  if (p.proc.exitCode === null && p.proc.signalCode === null) {
    const gone = new Promise((r) => p.proc.once('exit', r));
    p.proc.kill('SIGTERM');
    const timer = setTimeout(() => p.proc.kill('SIGKILL'), 5_000);
    await gone;
    clearTimeout(timer);
  }
  rmSync(p.root, { recursive: true, force: true });
}

export async function startBrowser(chromiumPath = flag('chromium', '/usr/bin/chromium')) {
  const profile = mkdtempSync(path.join(tmpdir(), 'tw-bench-chromium-'));
  profiles.add(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'zh-CN',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      profiles.delete(profile);
    },
  };
}

/** Waits for the page's link to the program and leaves the first start's tour. */
export async function ready(page) {
  await page.locator('[data-testid="connection-status"][data-state="open"]').waitFor({ timeout: 15_000 });
  const exit = page.getByTestId('tour-exit');
  if (await exit.isVisible().catch(() => false)) await exit.click();
  await page.getByTestId('tour').waitFor({ state: 'detached', timeout: 5_000 });
}

export function invoke(page, cmd, args = {}) {
  return page.evaluate(([c, a]) => window.__tarnwheel.invoke(c, a), [cmd, args]);
}

/** Starts recording every long task of the page from now on, with its start. */
export async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask' });
  });
}

/** The long tasks recorded so far: how many, their sum and the longest, in milliseconds. */
export async function longTasks(page) {
  const d = (await longTasksBetween(page)).map((e) => e.duration);
  return { count: d.length, total: Math.round(d.reduce((a, b) => a + b, 0)), max: Math.round(Math.max(0, ...d)) };
}

/** The recorded long tasks that overlap the page's times `from` to `to` ({start, duration}). */
export async function longTasksBetween(page, from = 0, to = Infinity) {
  return page.evaluate(
    ([a, b]) => (window.__longTasks ?? []).filter((e) => e.start + e.duration >= a && e.start <= b),
    [from, to === Infinity ? Number.MAX_VALUE : to],
  );
}

/**
 * Runs `oneRun(n)` `runs` times, each answering the longest main-thread task it counted;
 * prints `what` with the longest of all against `targetMs` and exits 0 when met, 2 when not,
 * 1 when a run failed.
 */
export async function runLongTaskRuns(name, runs, targetMs, what, oneRun) {
  let worst = 0;
  const maxima = [];
  try {
    for (let i = 1; i <= runs; i++) {
      const m = await oneRun(i);
      maxima.push(m);
      worst = Math.max(worst, m);
    }
  } catch (e) {
    console.error(`${name}:`, e);
    process.exit(1);
  }
  console.log(`${what} ${worst} ms over ${runs} runs (each: ${maxima.join(', ')} ms); target < ${targetMs} ms: ${worst < targetMs ? 'met' : 'NOT met'}`);
  process.exit(worst < targetMs ? 0 : 2);
}

/** The `top` functions of a CPU profile by time of their own, one line each. */
export function printProfile(profile, top) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const counts = new Map();
  for (const id of profile.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
  const total = profile.samples.length;
  for (const [id, c] of counts) {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + c);
  }
  const best = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
  for (const [k, c] of best) console.log(`  ${((100 * c) / total).toFixed(1).padStart(5)}%  ${k}`);
}

/**
 * Each stretch of at least `minMs` the profiled thread spent without going idle (what a long
 * task is, as the sampler saw it), with the functions of most time of their own and the `top`
 * frames of most time including what they called.
 */
export function printBusyStretches(profile, minMs, top) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const name = (id) => {
    const f = byId.get(id).callFrame;
    return `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
  };
  const idle = (id) => byId.get(id).callFrame.functionName === '(idle)';
  let t = profile.startTime;
  const times = profile.timeDeltas.map((d) => (t += d));
  const report = (from, to) => {
    const ms = (times[to] - times[from]) / 1000;
    if (ms < minMs) return;
    const self = new Map();
    const incl = new Map();
    for (let i = from; i <= to; i++) {
      const id = profile.samples[i];
      if (idle(id)) continue;
      self.set(name(id), (self.get(name(id)) ?? 0) + 1);
      const seen = new Set();
      for (let p = id; p !== undefined; p = parent.get(p)) {
        const k = name(p);
        if (seen.has(k)) continue;
        seen.add(k);
        incl.set(k, (incl.get(k) ?? 0) + 1);
      }
    }
    const n = to - from + 1;
    const fmt = (m) => [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, top).map(([k, c]) => `${((100 * c) / n).toFixed(0)}% ${k}`).join(', ');
    console.log(`  busy ${ms.toFixed(1)} ms at ${((times[from] - profile.startTime) / 1000).toFixed(0)} ms:`);
    console.log(`    own: ${fmt(self)}`);
    console.log(`    with callees: ${fmt(new Map([...incl].filter(([k]) => !k.startsWith('(root)'))))}`);
  };
  // A stretch ends at the first idle sample after it.
  let from = -1;
  let idleSince = -1;
  for (let i = 0; i < profile.samples.length; i++) {
    if (!idle(profile.samples[i])) {
      if (from < 0) from = i;
      idleSince = -1;
      continue;
    }
    if (from < 0) continue;
    if (idleSince < 0) idleSince = i;
    if (times[i] - times[idleSince] >= 0) {
      report(from, idleSince);
      from = -1;
      idleSince = -1;
    }
  }
  if (from >= 0) report(from, profile.samples.length - 1);
}

/** Starts a Chromium trace of the page's timeline over `cdp`; the answer's `stop()` gives the events. */
export async function startTrace(cdp) {
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink'] },
  });
  return {
    stop: async () => {
      const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
      await cdp.send('Tracing.end');
      await done;
      return events;
    },
  };
}

/**
 * Each task of the page's main thread that took `minMs` or more, with where its time went:
 * the trace events' own time by name (script, style, layout, paint, collection).
 */
export function printLongTraceTasks(events, minMs, top) {
  const names = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const main = new Set(names.map((e) => `${e.pid}:${e.tid}`));
  const onMain = events.filter((e) => e.ph === 'X' && e.dur !== undefined && main.has(`${e.pid}:${e.tid}`)).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const tasks = onMain.filter((e) => e.name === 'RunTask' && e.dur >= minMs * 1000);
  const first = onMain.length > 0 ? onMain[0].ts : 0;
  const lengths = tasks.map((e) => e.dur / 1000).sort((a, b) => a - b);
  const all = onMain.filter((e) => e.name === 'RunTask').reduce((a, e) => a + e.dur / 1000, 0);
  console.log(
    `  main thread: ${all.toFixed(0)} ms in tasks; ${lengths.length} of ${minMs} ms or more` +
      (lengths.length > 0 ? `, median ${lengths[Math.floor(lengths.length / 2)].toFixed(1)} ms, longest ${lengths[lengths.length - 1].toFixed(1)} ms` : ''),
  );
  for (const task of tasks) {
    const end = task.ts + task.dur;
    const inside = onMain.filter((e) => e !== task && e.ts >= task.ts && e.ts + e.dur <= end && `${e.pid}:${e.tid}` === `${task.pid}:${task.tid}`);
    // Own time: an event's length less its direct children's, found with a stack of open ones.
    const own = new Map();
    const stack = [];
    const close = (upTo) => {
      while (stack.length > 0 && stack[stack.length - 1].end <= upTo) {
        const e = stack.pop();
        own.set(e.name, (own.get(e.name) ?? 0) + e.self);
      }
    };
    for (const e of inside) {
      close(e.ts);
      const node = { name: e.name, end: e.ts + e.dur, self: e.dur };
      if (stack.length > 0) stack[stack.length - 1].self -= e.dur;
      stack.push(node);
    }
    close(Infinity);
    const covered = [...own.values()].reduce((a, b) => a + b, 0);
    own.set('(task, outside any event)', task.dur - covered);
    const best = [...own.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
    console.log(`  task ${(task.dur / 1000).toFixed(1)} ms at ${((task.ts - first) / 1000).toFixed(0)} ms: ${best.map(([k, v]) => `${k} ${(v / 1000).toFixed(1)}`).join(', ')}`);
  }
}
