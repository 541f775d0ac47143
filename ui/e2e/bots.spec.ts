// The bots dialog against the real backend and a loopback iLink service: a WeChat bot is
// added, its QR codes decode (zbarimg) to the service's texts, an expired code is replaced,
// the login binds the bot, and the bot is renamed, tuned, unbound and deleted. Screenshot in
// test-results/screenshots.
import { test as base, expect, ready, callFromPage, startBackend, stopBackend, type Backend } from './fixtures';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Locator } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));

/** iLink's QR login and message routes; each QR code's status is set by the test. */
class FakeIlink {
  codes = 0;
  status = new Map<string, string>();
  server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const json = (body: unknown, delay = 0) =>
      setTimeout(() => {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(body));
      }, delay);
    req.resume();
    if (url.pathname === '/ilink/bot/get_bot_qrcode') {
      this.codes++;
      return json({ qrcode: `qr-${this.codes}`, qrcode_img_content: `https://qr.test/e2e-${this.codes}` });
    }
    if (url.pathname === '/ilink/bot/get_qrcode_status') {
      const s = this.status.get(url.searchParams.get('qrcode') ?? '') ?? 'wait';
      return json(s === 'confirmed' ? { status: s, bot_token: 'tok-e2e', ilink_bot_id: 'bot@im' } : { status: s });
    }
    if (url.pathname === '/ilink/bot/sendmessage') return json({ ret: 0 });
    if (url.pathname === '/ilink/bot/getupdates') return json({}, 300);
    res.writeHead(404).end();
  });
  url = '';
  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, '127.0.0.1', r));
    this.url = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }
  async stop(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise<void>((r) => this.server.close(() => r()));
  }
}

// The backend reads the service hosts from deployment.json in its configuration folder.
const test = base.extend<{ ilink: FakeIlink }>({
  ilink: async ({}, use) => {
    const f = new FakeIlink();
    await f.start();
    try {
      await use(f);
    } finally {
      await f.stop();
    }
  },
  backend: async ({ ilink }, use) => {
    const config = mkdtempSync(path.join(tmpdir(), 'tw-e2e-config-'));
    mkdirSync(path.join(config, 'com.tarnwheel.desktop'), { recursive: true });
    writeFileSync(
      path.join(config, 'com.tarnwheel.desktop', 'deployment.json'),
      JSON.stringify({ ilinkBaseUrl: ilink.url, feishuAccountsUrl: ilink.url, feishuOpenUrl: ilink.url }),
    );
    const b: Backend = await startBackend({ env: { XDG_CONFIG_HOME: config } });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
      rmSync(config, { recursive: true, force: true });
    }
  },
});

const shots = path.resolve(here, '../test-results/screenshots');

/** What zbarimg reads from the element's pixels. */
async function decodeQr(qr: Locator, name: string): Promise<string> {
  mkdirSync(shots, { recursive: true });
  const file = path.join(shots, name);
  await qr.screenshot({ path: file });
  return execFileSync('zbarimg', ['--raw', '-q', file]).toString().trim();
}

interface Bot {
  id: string;
  name: string;
  enabled: boolean;
  bound: boolean;
  replyGranularity: string;
}
const listBots = async (page: import('@playwright/test').Page) => (await callFromPage(page, 'list_bots')).ok as Bot[];

test('the bots dialog adds a WeChat bot, binds it by QR code, edits, unbinds and deletes it', async ({ page, ilink }) => {
  test.setTimeout(90_000);
  await ready(page);
  await page.getByTestId('sidebar').getByRole('button', { name: '移动端支持', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: '机器人' });
  await expect(dialog).toContainText('把外部聊天工具和 Webhook 接入 TarnWheel 机器人。');
  await expect(dialog.getByTestId('bots-empty')).toContainText('还没有配置机器人。');

  // Adding: the picker, then the new bot is selected and its login starts by itself.
  await dialog.getByTestId('bots-add').click();
  await expect(dialog.getByTestId('bots-picker')).toContainText('把微信接入 TarnWheel，用手机驱动任务。');
  await dialog.getByTestId('bots-pick-wechat').click();
  await expect(dialog.getByTestId('bot-row')).toHaveText(['新机器人微信']);
  const state = dialog.getByTestId('bot-login-state');
  const qr = dialog.getByTestId('bot-qr');
  await expect(state).toHaveText('等待扫码');
  await expect(qr).toBeVisible();
  expect(await qr.evaluate((e) => [e.getBoundingClientRect().width, e.getBoundingClientRect().height])).toEqual([144, 144]);
  expect(await decodeQr(qr, 'bots-qr-1.png')).toBe('https://qr.test/e2e-1');
  await dialog.screenshot({ path: path.join(shots, 'bots-dialog-login.png') });
  await expect(dialog.getByTestId('bot-login')).toBeDisabled();

  // An expired code: the text, no code; the button fetches a new one.
  ilink.status.set('qr-1', 'expired');
  await expect(state).toHaveText('二维码已过期，请重新获取');
  await expect(qr).toHaveCount(0);
  await dialog.getByRole('button', { name: '重新获取二维码' }).click();
  await expect(qr).toBeVisible();
  await expect.poll(() => decodeQr(qr, 'bots-qr-2.png')).toBe('https://qr.test/e2e-2');

  // Scanned, then confirmed: bound, with a chat activation code.
  ilink.status.set('qr-2', 'scaned');
  await expect(state).toHaveText('已扫描，请在手机确认');
  ilink.status.set('qr-2', 'confirmed');
  const binding = dialog.getByTestId('bot-binding');
  await expect(binding).toContainText('已通过微信扫码绑定。');
  await expect(dialog.getByTestId('bot-status')).toHaveText('已连接');
  const code = (await callFromPage(page, 'bot_activation_code', { id: (await listBots(page))[0]!.id })).ok as { code: string };
  await expect(dialog.getByTestId('bot-activation-code')).toHaveText(code.code);
  expect(code.code).toMatch(/^\d{6}$/);
  await expect(dialog.getByTestId('bot-dot')).toHaveAttribute('data-tone', 'on');
  await dialog.screenshot({ path: path.join(shots, 'bots-dialog.png') });

  // Rename (trimmed), reply detail, the switch: each lands in the store.
  await dialog.getByTestId('bot-rename').click();
  await dialog.getByTestId('bot-name-input').fill('  值班机器人 ');
  await dialog.getByTestId('bot-name-input').press('Enter');
  await expect(dialog.getByTestId('bot-name')).toHaveText('值班机器人');
  await dialog.getByTestId('bot-granularity').selectOption('full');
  await dialog.getByTestId('bot-enabled').uncheck();
  await expect(dialog.getByTestId('bot-dot')).toHaveAttribute('data-tone', 'off');
  await expect.poll(async () => (await listBots(page)).map((b) => [b.name, b.replyGranularity, b.enabled, b.bound])).toEqual([['值班机器人', 'full', false, true]]);

  // Unbind after the question.
  await binding.getByRole('button', { name: '解绑' }).click();
  const ask = page.getByRole('alertdialog', { name: '解绑机器人' });
  await expect(ask).toContainText('确定解绑「值班机器人」？需要重新扫码才能再次使用。');
  await ask.getByRole('button', { name: '解绑' }).click();
  await expect(page.getByTestId('toast').filter({ hasText: '已解绑 值班机器人' })).toBeVisible();
  await expect(binding).toContainText('扫码后自动保存凭据。');
  await expect.poll(async () => (await listBots(page))[0]!.bound).toBe(false);
  // This selection already logged in once: the hint, until the button asks again.
  await expect(dialog.getByTestId('bot-login-idle')).toHaveText('点击「重新获取二维码」开始绑定。');
  await dialog.getByRole('button', { name: '重新获取二维码' }).click();
  await expect.poll(() => decodeQr(qr, 'bots-qr-3.png')).toBe('https://qr.test/e2e-3');

  // Delete after the question.
  await dialog.getByTestId('bot-delete').click();
  await page.getByRole('alertdialog', { name: '删除机器人' }).getByRole('button', { name: '删除' }).click();
  await expect(page.getByTestId('toast').filter({ hasText: '已删除 值班机器人' })).toBeVisible();
  await expect(dialog.getByTestId('bots-empty')).toBeVisible();
  expect(await listBots(page)).toEqual([]);

  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});
