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
  const proc = spawn(program, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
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

/** Starts recording every long task of the page from now on. */
export async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push(e.duration);
    }).observe({ type: 'longtask' });
  });
}

/** The long tasks recorded so far: how many, their sum and the longest, in milliseconds. */
export async function longTasks(page) {
  const d = await page.evaluate(() => window.__longTasks ?? []);
  return { count: d.length, total: Math.round(d.reduce((a, b) => a + b, 0)), max: Math.round(Math.max(0, ...d)) };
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
