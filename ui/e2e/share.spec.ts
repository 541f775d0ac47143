// Sharing against the real backend: a fake `claude` plays two turns, the share bar picks both,
// the share is created with a password on a loopback share server that checks every signature,
// the success dialog shows the link, the share manager lists it and revokes it. Screenshots go
// to test-results/screenshots.
import { test, expect, ready, openWorkspace, callFromPage } from './fixtures';
import { readUser, init, assistant, result, useFakeClaude } from './fakeClaude';
import { createHash, createHmac } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const KEY = 'e2e-share-key';

interface Seen {
  method: string;
  path: string;
  body: string;
  signed: boolean;
}
let server: Server;
let port = 0;
const seen: Seen[] = [];
test.beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const text = [req.headers['x-timestamp'], req.method, req.url, createHash('sha256').update(body).digest('hex'), req.headers['x-device-id']].join('\n');
      const signed = createHmac('sha256', KEY).update(text).digest('hex') === req.headers['x-signature'];
      seen.push({ method: req.method ?? '', path: req.url ?? '', body, signed });
      if (!signed) return void res.writeHead(401).end();
      if (req.method === 'POST') {
        res.writeHead(201, { 'content-type': 'application/json' }).end(
          JSON.stringify({ shareId: 'sh1', deviceId: 'dev1', url: `http://127.0.0.1:${port}/s/sh1`, deleteToken: 'tok1', expiresAt: Math.floor(Date.now() / 1000) + 3 * 86400 + 60, password: 'pw-42' }),
        );
      } else {
        res.writeHead(204).end();
      }
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  port = (server.address() as { port: number }).port;
});
test.afterAll(async () => {
  await new Promise((r) => server.close(r));
});

test('share two turns with a password, see it in the manager, revoke it', async ({ page, backend }) => {
  test.setTimeout(90_000);
  await ready(page);
  await useFakeClaude(page, backend, [
    [readUser, init, assistant([{ type: 'text', text: 'First answer.' }]), result, readUser, assistant([{ type: 'text', text: 'Second answer.' }]), result],
  ]);
  expect((await callFromPage(page, 'share_config_set', { config: { serverUrl: `http://127.0.0.1:${port}`, accessKey: KEY } })).ok).toBeNull();
  const ws = path.join(backend.root, 'shop');
  await openWorkspace(page, ws);
  await page.locator('.new-task').click();
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await draft.locator('label select').first().selectOption({ label: 'shop' });
  await draft.getByTestId('composer-input').fill('first question');
  await draft.getByTestId('composer-input').press('Enter');
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByText('First answer.')).toBeVisible();
  await chat.getByTestId('composer-input').fill('second question');
  await chat.getByTestId('composer-input').press('Enter');
  await expect(chat.getByText('Second answer.')).toBeVisible();

  await chat.getByTestId('share-turn').first().click();
  const bar = chat.getByTestId('share-bar');
  await expect(bar.getByTestId('share-count')).toHaveText('已选 4 条消息');
  await bar.getByTestId('share-with-password').check();
  await bar.getByTestId('share-days-3').click();
  const shots = path.resolve(here, '../test-results/screenshots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'share-select.png') });
  await bar.getByTestId('share-create').click();

  const done = page.getByTestId('share-done');
  await expect(done.getByTestId('share-done-link')).toHaveText(`http://127.0.0.1:${port}/s/sh1#pwd=pw-42`);
  await expect(done.getByTestId('share-done-password')).toContainText('pw-42');
  await expect(done.getByTestId('share-done-meta')).toContainText('已选 4 条消息');
  await page.screenshot({ path: path.join(shots, 'share-done.png') });
  const created = seen.find((s) => s.method === 'POST')!;
  expect(created.signed).toBe(true);
  expect(JSON.parse(created.body)).toEqual({
    expiresInDays: 3,
    messages: [
      { role: 'user', text: 'first question' },
      { role: 'assistant', text: 'First answer.' },
      { role: 'user', text: 'second question' },
      { role: 'assistant', text: 'Second answer.' },
    ],
    taskTitle: expect.any(String),
    withPassword: true,
    workspaceName: 'shop',
  });
  await done.getByTestId('share-done-close').click();
  await expect(chat.getByTestId('share-bar')).toHaveCount(0);

  await page.getByLabel('分享管理').click();
  const manager = page.getByTestId('share-manager');
  await expect(manager.getByTestId('share-manager-subtitle')).toHaveText('1 个有效 · 0 个已过期');
  await expect(manager.getByTestId('share-row-sh1')).toContainText('shop · 4 条消息 · 剩 3 天');
  await page.screenshot({ path: path.join(shots, 'share-manager.png') });
  await manager.getByTestId('share-revoke-sh1').click();
  await page.getByRole('alertdialog', { name: '撤销这个分享？' }).getByRole('button', { name: '确认' }).click();
  await expect(manager.getByTestId('share-row-sh1')).toHaveCount(0);
  await expect(manager).toContainText('还没有分享过对话');
  const revoke = seen.find((s) => s.method === 'DELETE')!;
  expect(revoke.path).toBe('/api/shares/dev1/sh1');
  expect(revoke.signed).toBe(true);
  expect(JSON.parse(revoke.body)).toEqual({ deleteToken: 'tok1' });
});
