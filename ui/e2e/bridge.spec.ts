// The mobile pairing page against the real backend, a loopback relay over TLS and an
// independent Python device: the relay is saved and comes online, the pairing code is
// read off a screenshot with zbarimg, the device pairs with what it read and is listed,
// and unbinding takes it off the list. Screenshots in test-results/screenshots.
import { test, expect, ready } from './fixtures';
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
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
