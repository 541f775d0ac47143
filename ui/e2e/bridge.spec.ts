// The mobile pairing page against the real backend, a loopback relay over TLS and an
// independent Python device: the relay is saved and comes online, the pairing code is
// read off a screenshot with zbarimg, the device pairs with what it read and is listed,
// and unbinding takes it off the list. Screenshots in test-results/screenshots.
import { test, expect, ready, callFromPage, openWorkspace } from './fixtures';
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
const peers = path.resolve(here, '../../tests/bridge');
const PYTHON = '/usr/bin/python3';

const certs = mkdtempSync(path.join(tmpdir(), 'tw-bridge-certs-'));
execFileSync(PYTHON, [path.join(peers, 'make_certs.py'), certs]);

/** A child speaking JSON lines; `next` waits for the first line that matches. */
function lines(proc: ChildProcess) {
  const queue: string[] = [];
  const waiters: Array<() => void> = [];
  readline.createInterface({ input: proc.stdout! }).on('line', (l) => {
    queue.push(l);
    waiters.splice(0).forEach((w) => w());
  });
  return async (pred: (l: string) => boolean, ms = 20_000): Promise<string> => {
    const end = Date.now() + ms;
    for (;;) {
      const i = queue.findIndex(pred);
      if (i >= 0) return queue.splice(i, 1)[0]!;
      if (Date.now() > end) throw new Error(`no matching line in ${ms} ms; saw: ${queue.join(' | ')}`);
      await new Promise<void>((r) => {
        waiters.push(r);
        setTimeout(r, 200);
      });
    }
  };
}

test.use({ backendOptions: { env: { SSL_CERT_FILE: path.join(certs, 'ca.pem') } } });

test('a device pairs with the QR code read off the page and is listed, then unbound', async ({ page }) => {
  const relay = spawn(PYTHON, [path.join(peers, 'relay.py'), '--cert', path.join(certs, 'server.pem'), '--key', path.join(certs, 'server.key'), '--token', 'tok'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let device: ChildProcess | undefined;
  try {
    const port = await lines(relay)(() => true);
    const url = `wss://127.0.0.1:${port}/`;

    await ready(page);
    await page.getByTestId('settings-button').click();
    await page.getByTestId('settings-tab-bridge').click();
    await expect(page.getByTestId('bridge-status')).toHaveText('离线');
    await expect(page.getByTestId('keepalive-switch')).toBeVisible();
    await page.getByTestId('bridge-relay-url').fill(url);
    await page.getByTestId('bridge-relay-token').fill('tok');
    await page.getByTestId('bridge-save').click();
    await expect(page.getByTestId('bridge-status')).toHaveText('在线', { timeout: 15_000 });
    await expect(page.getByTestId('bridge-no-devices')).toBeVisible();

    await page.getByTestId('bridge-pair').click();
    const qr = page.getByTestId('bridge-qr');
    await expect(qr).toBeVisible();
    mkdirSync(shots, { recursive: true });
    const shot = path.join(shots, 'bridge-pairing.png');
    await page.screenshot({ path: shot });
    const decoded = execFileSync('zbarimg', ['-q', '--raw', shot]).toString().trim();
    await expect(page.getByTestId('bridge-link')).toHaveText(decoded);
    expect(decoded.startsWith('tarnwheel://pair?d=')).toBe(true);

    device = spawn(PYTHON, [path.join(peers, 'device.py'), '--url', url, '--ca', path.join(certs, 'ca.pem'), '--token', 'tok'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const next = lines(device);
    await next((l) => JSON.parse(l).event === 'connected');
    device.stdin!.write(JSON.stringify({ cmd: 'pair', link: decoded }) + '\n');
    const paired = JSON.parse(await next((l) => JSON.parse(l).event === 'paired'));
    const row = page.locator(`[data-testid="bridge-device"][data-device-id="${paired.device}"]`);
    await expect(row).toBeVisible({ timeout: 10_000 });
    await page.screenshot({ path: path.join(shots, 'bridge-paired.png'), fullPage: true });

    await row.getByTestId('bridge-unbind').click();
    await page.getByRole('alertdialog').getByText('解绑', { exact: true }).click();
    await expect(page.getByTestId('bridge-no-devices')).toBeVisible();
    const revoked = JSON.parse(await next((l) => JSON.parse(l).event === 'data'));
    expect(revoked.text).toBe('{"m":"revoked"}');
  } finally {
    device?.kill('SIGTERM');
    relay.kill('SIGTERM');
  }
});

const REAL_CLAUDE = path.resolve(here, '../../tests/peers/node_modules/.bin/claude');
const FAKE_API = path.resolve(here, '../../tests/peers/fake_anthropic.py');

test('a task started from the device shows in the window with its message and the reply', async ({ page, backend }) => {
  test.skip(!existsSync(REAL_CLAUDE), 'tests/peers/node_modules is missing (scripts/setup installs it)');
  test.setTimeout(120_000);
  const relay = spawn(PYTHON, [path.join(peers, 'relay.py'), '--cert', path.join(certs, 'server.pem'), '--key', path.join(certs, 'server.key'), '--token', 'tok'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const api = spawn('python3', [FAKE_API, path.join(backend.root, 'api.log')], { stdio: ['pipe', 'pipe', 'inherit'] });
  let device: ChildProcess | undefined;
  try {
    const port = await lines(relay)(() => true);
    const url = `wss://127.0.0.1:${port}/`;
    const apiPort = (await lines(api)((l) => l.startsWith('PORT '))).slice(5);
    await ready(page);
    expect(await callFromPage(page, 'set_cli_path', { kind: 'claude', value: REAL_CLAUDE })).toEqual({ ok: null });
    const env = await callFromPage(page, 'set_env_vars', {
      list: [
        { key: 'ANTHROPIC_BASE_URL', value: `http://127.0.0.1:${apiPort}` },
        { key: 'ANTHROPIC_API_KEY', value: 'sk-tarnwheel-test' },
        { key: 'CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC', value: '1' },
        { key: 'DISABLE_TELEMETRY', value: '1' },
        { key: 'DISABLE_AUTOUPDATER', value: '1' },
        { key: 'IS_SANDBOX', value: '1' },
      ],
    });
    expect(env.err).toBeUndefined();
    const wsDir = path.join(backend.root, 'projects', 'from-phone');
    await openWorkspace(page, wsDir);
    const workspaces = (await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; path: string }>;
    const ws = workspaces.find((w) => w.path === wsDir)!;
    expect((await callFromPage(page, 'bridge_set_relay', { relayUrl: url, relayToken: 'tok' })).ok).toBeNull();
    await expect.poll(async () => (await callFromPage(page, 'bridge_status')).ok, { timeout: 15_000 }).toBe('online');
    const link = (await callFromPage(page, 'bridge_begin_pairing')).ok as string;

    device = spawn(PYTHON, [path.join(peers, 'device.py'), '--url', url, '--ca', path.join(certs, 'ca.pem'), '--token', 'tok'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const next = lines(device);
    await next((l) => JSON.parse(l).event === 'connected');
    device.stdin!.write(JSON.stringify({ cmd: 'pair', link }) + '\n');
    await next((l) => JSON.parse(l).event === 'paired');
    const request = { t: 'user_text', text: 'hello from the phone', workspace_id: ws.id, client_ref: 'c1' };
    device.stdin!.write(JSON.stringify({ cmd: 'send', text: JSON.stringify(request) }) + '\n');

    const row = page.getByTestId('task-row').filter({ hasText: 'hello from the p' });
    await expect(row).toBeVisible({ timeout: 30_000 });
    await row.click();
    const chat = page.getByTestId('chat-view');
    await expect(chat).toContainText('Hello from the fake model.', { timeout: 60_000 });
    // The conversation as the window reads it back: the device's message and the reply.
    await page.reload();
    await ready(page);
    await page.getByTestId('task-row').filter({ hasText: 'hello from the p' }).click();
    await expect(chat.getByTestId('row-user').first()).toContainText('hello from the phone', { timeout: 30_000 });
    await expect(chat.getByTestId('row-assistant').first()).toContainText('Hello from the fake model.');
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'bridge-task-from-device.png') });
    await expect(page.locator('#global-error-bar')).toHaveCount(0);
  } finally {
    device?.kill('SIGTERM');
    api.stdin!.end();
    api.kill();
    relay.kill('SIGTERM');
  }
});
