// Starts one backend per test on a fresh set of folders, and one Chromium with a fresh
// profile pointed at it. The backend is ended with SIGTERM afterwards.
import { test as base, chromium, type BrowserContext, type Page } from '@playwright/test';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
import readline from 'node:readline';

export const BACKEND = process.env.TW_BACKEND ?? path.resolve(here, '../../build/tarnwheel');
const CHROMIUM = process.env.TW_CHROMIUM ?? '/usr/bin/chromium';

export interface Backend {
  url: string;
  root: string;
  env: NodeJS.ProcessEnv;
  proc: ChildProcess;
  /** The Xvfb server of a windowed backend. */
  xvfb?: ChildProcess;
  /** The window manager on that display, when one was asked for. */
  wm?: ChildProcess;
  stderr: () => string;
  /** Runs a second launch with the same folders (hands its arguments to the running one). */
  secondLaunch(args: string[]): Promise<number | null>;
}

export interface BackendOptions {
  /** Another program file to run (a copy the test may let the updater replace). */
  binary?: string;
  /** Extra environment for the backend. */
  env?: Record<string, string>;
  /**
   * Runs the program with its GTK window on a private Xvfb display (for what only the window
   * has, such as the clipboard's file lists); the test's page is a second client of it.
   */
  windowed?: boolean;
  /** With `windowed`: a window manager (Openbox) on the display, as a desktop has. */
  windowManager?: boolean;
}

export async function startBackend(opts: BackendOptions = {}): Promise<Backend> {
  const binary = opts.binary ?? BACKEND;
  const root = mkdtempSync(path.join(tmpdir(), 'tw-e2e-'));
  const dirs = { data: 'data', config: 'config', state: 'state', runtime: 'runtime', home: 'home' };
  for (const d of Object.values(dirs)) mkdirSync(path.join(root, d), { recursive: true, mode: 0o700 });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    XDG_DATA_HOME: path.join(root, dirs.data),
    XDG_CONFIG_HOME: path.join(root, dirs.config),
    XDG_STATE_HOME: path.join(root, dirs.state),
    XDG_RUNTIME_DIR: path.join(root, dirs.runtime),
    HOME: path.join(root, dirs.home),
    // The real opencode serve can take longer than the program's ten seconds to answer its
    // health check while the whole suite runs side by side.
    TW_OPENCODE_READY_TIMEOUT_MS: '60000',
    ...opts.env,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  let xvfb: ChildProcess | undefined;
  if (opts.windowed) {
    xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const display = await firstLine(xvfb, 15_000, () => 'Xvfb printed no display number');
    env.DISPLAY = `:${display}`;
    env.TARNWHEEL_PRINT_URL = '1';
  }
  let wm: ChildProcess | undefined;
  if (opts.windowed && opts.windowManager) {
    wm = spawn('openbox', ['--sm-disable'], { env: { ...env, HOME: path.join(root, dirs.home) }, stdio: 'ignore' });
    await waitForWindowManager(env.DISPLAY!, 15_000);
  }
  const proc = spawn(binary, opts.windowed ? [] : ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let errText = '';
  proc.stderr!.on('data', (d) => (errText += d.toString()));
  let url: string;
  try {
    url = await firstLine(proc, 15_000, () => `backend printed no URL in 15 s; stderr:\n${errText}`);
  } catch (e) {
    proc.kill('SIGKILL');
    wm?.kill('SIGTERM');
    xvfb?.kill('SIGTERM');
    throw e;
  }
  if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=/.test(url)) throw new Error(`unexpected first line from the backend: ${url}`);
  return {
    url,
    root,
    env,
    proc,
    xvfb,
    wm,
    stderr: () => errText,
    secondLaunch: (args) =>
      new Promise((resolve, reject) => {
        const p = spawn(binary, args, { env, stdio: 'ignore' });
        p.once('error', reject);
        p.once('exit', (code) => resolve(code));
      }),
  };
}

/**
 * Ends the program (as a user closing it would: SIGTERM) and starts it again on the same
 * folders, and on the same display when it has a window.
 */
export async function restartBackend(b: Backend, binary = BACKEND): Promise<Backend> {
  if (b.proc.exitCode === null && b.proc.signalCode === null) {
    const exited = new Promise<void>((r) => b.proc.once('exit', () => r()));
    b.proc.kill('SIGTERM');
    await exited;
  }
  const proc = spawn(binary, b.xvfb ? [] : ['--headless'], { env: b.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let errText = '';
  proc.stderr!.on('data', (d) => (errText += d.toString()));
  const url = await firstLine(proc, 15_000, () => `backend printed no URL in 15 s after a restart; stderr:\n${errText}`);
  return { ...b, url, proc, stderr: () => errText };
}

/** Waits until a window manager has taken the display (it names itself on the root window). */
async function waitForWindowManager(display: string, ms: number): Promise<void> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const out = execFileSync('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
      if (/window id/.test(out)) return;
    } catch {
      /* the display is not answering yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no window manager took ${display} in ${ms} ms`);
}

/** The first line a child prints on stdout; fails if it exits or stays silent first. */
function firstLine(proc: ChildProcess, ms: number, silent: () => string): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(silent())), ms);
    const rl = readline.createInterface({ input: proc.stdout! });
    rl.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${silent()} (exited with ${code})`));
    });
    proc.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

export async function stopBackend(b: Backend): Promise<void> {
  if (b.proc.exitCode === null && b.proc.signalCode === null) {
    const exited = new Promise<void>((r) => b.proc.once('exit', () => r()));
    b.proc.kill('SIGTERM');
    const timer = setTimeout(() => b.proc.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
  }
  if (b.wm && b.wm.exitCode === null && b.wm.signalCode === null) {
    const gone = new Promise<void>((r) => b.wm!.once('exit', () => r()));
    b.wm.kill('SIGTERM');
    await gone;
  }
  if (b.xvfb && b.xvfb.exitCode === null && b.xvfb.signalCode === null) {
    const gone = new Promise<void>((r) => b.xvfb!.once('exit', () => r()));
    b.xvfb.kill('SIGTERM');
    await gone;
  }
  rmSync(b.root, { recursive: true, force: true });
}

async function launchChromium(profile: string): Promise<BrowserContext> {
  // A persistent context over a fresh profile folder is Playwright's form of --user-data-dir.
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'zh-CN',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

type Fixtures = { backendOptions: BackendOptions; backend: Backend; context: BrowserContext; page: Page };

export const test = base.extend<Fixtures>({
  backendOptions: [{}, { option: true }],
  backend: async ({ backendOptions }, use) => {
    const b = await startBackend(backendOptions);
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
  context: async ({}, use) => {
    const profile = mkdtempSync(path.join(tmpdir(), 'tw-chromium-'));
    const context = await launchChromium(profile);
    try {
      await use(context);
    } finally {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    }
  },
  page: async ({ context, backend }, use) => {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(backend.url);
    await use(page);
  },
});

export const expect = test.expect;

/** Calls a backend command from inside the page, answering {ok} or {err}. */
export async function callFromPage(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; err?: string }> {
  return page.evaluate(
    async ([c, a]) => {
      const tw = (window as unknown as { __tarnwheel: { invoke: (c: string, a: unknown) => Promise<unknown> } }).__tarnwheel;
      try {
        return { ok: await tw.invoke(c as string, a) };
      } catch (e) {
        return { err: typeof e === 'string' ? e : String(e) };
      }
    },
    [cmd, args] as const,
  );
}

/**
 * Makes the CLIs of `kinds` count as not installed, whatever this machine has on PATH or in
 * its install folders: each one's path setting names a file that does not exist, which the
 * backend takes before any search.
 */
export async function withoutClis(page: Page, backend: Backend, kinds: string[]): Promise<void> {
  for (const kind of kinds) {
    expect(await callFromPage(page, 'set_cli_path', { kind, value: path.join(backend.root, `no-${kind}`) })).toHaveProperty('ok');
  }
}

const AGENT_CLIS = new Set(['claude', 'claude-code-acp', 'codex', 'opencode', 'pi', 'qoder', 'qodercli', 'kimi', 'hermes', 'dsh']);
let systemBin: string | undefined;

/**
 * A backend environment whose PATH holds the system's programs but no agent CLI, and whose
 * npm prefix is empty: a CLI installed globally on this machine (npm's global bin is often
 * /usr/bin itself) is then not found, and folders named in `first` come before the rest.
 */
export function noAgentCliEnv(first: string[] = []): Record<string, string> {
  if (!systemBin) {
    systemBin = mkdtempSync(path.join(tmpdir(), 'tw-system-bin-'));
    for (const name of readdirSync('/usr/bin')) {
      if (!AGENT_CLIS.has(name)) symlinkSync(path.join('/usr/bin', name), path.join(systemBin, name));
    }
  }
  const npmPrefix = mkdtempSync(path.join(tmpdir(), 'tw-npm-prefix-'));
  return { PATH: [...first, systemBin].join(':'), NPM_CONFIG_PREFIX: npmPrefix, npm_config_prefix: npmPrefix };
}

/** Waits for the backend link and leaves the tour that opens by itself on a first start. */
export async function ready(page: Page): Promise<void> {
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  const exit = page.getByTestId('tour-exit');
  if (await exit.isVisible().catch(() => false)) await exit.click();
  await expect(page.getByTestId('tour')).toHaveCount(0);
}

/** Switches the window to English from the settings page and goes back to where it was. */
export async function toEnglish(page: Page): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('language-select').selectOption('en');
  await page.locator('.nav-back').click();
}

/** Opens `dir` (created when missing) as a workspace through the sidebar's path prompt. */
export async function openWorkspace(page: Page, dir: string): Promise<void> {
  mkdirSync(dir, { recursive: true });
  await page.getByTestId('open-workspace').click();
  await page.getByTestId('path-prompt-input').fill(dir);
  await page.getByTestId('path-prompt-input').press('Enter');
  await expect(page.getByTestId('workspace-row').filter({ hasText: path.basename(dir) })).toBeVisible();
}
