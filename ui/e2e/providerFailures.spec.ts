// Provider failures in a task, in the window, with the real Codex, Pi and OpenCode CLIs of
// tests/peers against a loopback model API that wants the key: a refused key, an outage and
// a stalled answer. Each ends the way the user must see it: one counting retry note per turn
// (where the CLI retries), the provider's reason as an error row, the turn's elapsed time and
// its silence, and a stop mark. Screenshots go to test-results/screenshots.
import { test as base, expect, callFromPage, ready, openWorkspace, toEnglish, type Backend } from './fixtures';
import { PEERS, loopbackFixtures, loopbackProvider, type Fake } from './loopbackModel';
import type { Page } from '@playwright/test';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
const KEY = 'sk-tarnwheel-right-key';

/** What one failure must show in the chat of one family. */
interface Shown {
  /** The retry note's words, when the CLI retries this failure; null when it does not. */
  retry: string | null;
  /** The words of the error row that ends the turn. */
  error: string;
}

interface Family {
  kind: string;
  cli: string;
  fake: string;
  urlKey: 'openaiBaseUrl' | 'responsesBaseUrl';
  choose: (page: Page, taskId: number, providerId: string) => Promise<unknown>;
  refused: Shown;
  outage: Shown;
  /** Shortens the CLI's own retry delays through its settings in the program's home. */
  quickRetries?: (home: string) => void;
}

const FAMILIES: Family[] = [
  {
    kind: 'codex',
    cli: '.bin/codex',
    fake: 'fake_responses.py',
    urlKey: 'responsesBaseUrl',
    choose: (page, taskId, providerId) => callFromPage(page, 'update_task_codex_model', { taskId, model: 'fake-model', providerId, providerModel: 'fake-model' }),
    // Codex retries a refused key as it retries an outage: five reconnects, then its error.
    refused: { retry: '第 5/5 次重试', error: 'Incorrect API key provided' },
    outage: { retry: '第 5/5 次重试', error: 'high demand' },
  },
  {
    kind: 'pi',
    cli: '.bin/pi',
    fake: 'fake_chat_completions.py',
    urlKey: 'openaiBaseUrl',
    choose: (page, taskId, provider) => callFromPage(page, 'set_task_pi_config', { taskId, provider, model: 'fake-model', thinking: 'low' }),
    // Pi gives up on a refused key at once; an outage it retries three times.
    refused: { retry: null, error: 'Incorrect API key provided' },
    outage: { retry: '第 3/3 次重试', error: 'The server had an error while processing your request' },
    quickRetries: (home) => {
      mkdirSync(path.join(home, '.pi', 'agent'), { recursive: true });
      writeFileSync(path.join(home, '.pi', 'agent', 'settings.json'), JSON.stringify({ retry: { baseDelayMs: 100 } }));
    },
  },
  {
    kind: 'opencode',
    cli: 'opencode-ai/bin/opencode.exe',
    fake: 'fake_chat_completions.py',
    urlKey: 'openaiBaseUrl',
    choose: (page, taskId, providerId) => callFromPage(page, 'update_task_opencode_model', { taskId, model: `${providerId}/fake-model`, providerId, providerModel: 'fake-model' }),
    // OpenCode gives up on a refused key at once; an outage it retries without naming a limit.
    refused: { retry: null, error: 'Incorrect API key provided' },
    outage: { retry: '次重试', error: 'The server had an error while processing your request' },
  },
];

const test = base.extend<{ fake: Fake; backend: Backend; family: Family }>({
  family: [FAMILIES[0]!, { option: true }],
  // A 500 says when to try again, as real providers do: CLIs that honour it retry at once.
  ...loopbackFixtures({ FAKE_API_KEY: KEY, FAKE_RETRY_AFTER_MS: '200' }),
});

/** A task of the family on a provider of the loopback API holding `key`, open in the window. */
async function openTask(page: Page, backend: Backend, family: Family, fake: Fake, key: string) {
  await ready(page);
  family.quickRetries?.(path.join(backend.root, 'home'));
  expect(await callFromPage(page, 'set_cli_path', { kind: family.kind, value: path.resolve(PEERS, 'node_modules', family.cli) })).toEqual({ ok: null });
  const providerId = await loopbackProvider(page, family.urlKey, `${fake.url}/v1`, key);
  const dir = path.join(backend.root, 'work');
  await openWorkspace(page, dir);
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[]).find((w) => w.path === dir)!;
  const title = `${family.kind} failing`;
  const task = (await callFromPage(page, 'create_task', { workspaceId: ws.id, title, model: 'sonnet', effort: 'high', permissionMode: 'default', cliKind: family.kind })).ok as { id: number };
  expect((await family.choose(page, task.id, providerId)) as { err?: string }).not.toHaveProperty('err');
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: title }).click();
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByTestId('composer-input')).toBeVisible();
  return chat;
}

async function send(chat: ReturnType<Page['getByTestId']>, text: string) {
  const input = chat.getByTestId('composer-input');
  await input.fill(text);
  await input.press('Enter');
}

async function shot(page: Page, name: string) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name) });
}

/** The one failure's rows: its retry note (if any), ended, then the provider's reason as an error row. */
async function expectFailure(chat: ReturnType<Page['getByTestId']>, shown: Shown, refusedKey: boolean) {
  await expect(chat.getByTestId('send')).toBeVisible({ timeout: 150_000 });
  await expect(chat.locator('.row-note.error').filter({ hasText: shown.error }).first()).toBeVisible();
  await expect(chat.getByTestId('row-assistant')).toHaveCount(0);
  const retryNotes = chat.getByTestId('row-note').filter({ hasText: '次重试' });
  if (shown.retry === null) {
    await expect(retryNotes).toHaveCount(0);
  } else {
    // One note for the whole turn, counted up in place and closed when the CLI gave up.
    await expect(retryNotes).toHaveCount(1);
    await expect(retryNotes).toContainText(shown.retry);
    await expect(retryNotes).toContainText('已停止重试');
  }
  // A refused key points to the task's provider, once.
  const hint = chat.getByTestId('row-note').filter({ hasText: '供应商拒绝了密钥（401）' });
  await expect(hint).toHaveCount(refusedKey ? 1 : 0);
}

for (const family of FAMILIES) {
  test.describe(family.kind, () => {
    test.use({ family });
    test.skip(!existsSync(path.join(PEERS, 'node_modules', family.cli)), 'tests/peers/node_modules is missing (scripts/setup installs it)');

    test(`${family.kind}: a task whose provider refuses the key ends in the provider's reason and points to the provider`, async ({ page, backend, fake }) => {
      test.setTimeout(180_000);
      const chat = await openTask(page, backend, family, fake, 'sk-a-wrong-key');
      await send(chat, 'say hello');
      await expect(chat.getByTestId('working-elapsed')).toBeVisible({ timeout: 30_000 });
      await expectFailure(chat, family.refused, true);
      await shot(page, `${family.kind}-refused-key.png`);
      expect(fake.calls().length).toBeGreaterThan(0);
    });

    test(`${family.kind}: a task whose provider fails counts its retries in one note, then shows the error`, async ({ page, backend, fake }) => {
      test.setTimeout(180_000);
      const chat = await openTask(page, backend, family, fake, KEY);
      await send(chat, 'FAIL_500 now');
      if (family.outage.retry !== null) await expect(chat.getByTestId('row-note').filter({ hasText: '次重试' })).toBeVisible({ timeout: 60_000 });
      await expectFailure(chat, family.outage, false);
      await shot(page, `${family.kind}-outage.png`);
    });

    test(`${family.kind}: a stalled turn shows its elapsed time and its silence; Stop marks it stopped`, async ({ page, backend, fake }) => {
      test.setTimeout(180_000);
      const chat = await openTask(page, backend, family, fake, KEY);
      await send(chat, 'HANG_TURN please');
      await expect(chat.getByTestId('working-elapsed')).toBeVisible({ timeout: 30_000 });
      await expect(chat.getByTestId('row-assistant').last()).toContainText('thinking about it', { timeout: 60_000 });
      await expect(chat.getByTestId('working-silent')).toContainText('无响应', { timeout: 60_000 });
      await shot(page, `${family.kind}-stalled.png`);
      await chat.getByTestId('stop').click();
      await expect(chat.getByTestId('working')).toHaveCount(0, { timeout: 30_000 });
      await expect(chat.getByTestId('row-note').filter({ hasText: '已被你中断' })).toHaveCount(1, { timeout: 15_000 });
      await shot(page, `${family.kind}-stopped.png`);
      expect(fake.calls().length).toBeGreaterThan(0);
    });
  });
}

// Han characters, CJK punctuation and full-width forms.
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

// The English window reads a provider's outage in English: Codex's reason, then the provider's
// name and address the program adds, with no Chinese of the program's own in any of its lines.
test.describe('codex in English', () => {
  test.use({family: FAMILIES[0]!});
  test.skip(
      !existsSync(path.join(PEERS, 'node_modules', FAMILIES[0]!.cli)),
      'tests/peers/node_modules is missing (scripts/setup installs it)');
  test(
      'codex: the English window’s provider-down line names the provider in English and holds no Chinese',
      async ({page, backend, fake, family}) => {
        test.setTimeout(180_000);
        await ready(page);
        await toEnglish(page);
        const chat = await openTask(page, backend, family, fake, KEY);
        await send(chat, 'FAIL_500 now');
        await expect(chat.getByTestId('send')).toBeVisible({timeout: 150_000});
        // Its retry note counted in English, then the line that ends the turn.
        await expect(chat.locator('.row-note').filter({
          hasText: 'Retry 5 of 5 (retries stopped)'
        })).toHaveCount(1);
        const down = chat.locator('.row-note.error').filter({hasText: 'high demand'}).filter({
          hasText: '(model provider "Loopback", http'
        });
        await expect(down).toHaveCount(1);
        const lines =
            (await chat.getByTestId('row-note').allInnerTexts()).flatMap((t) => t.split('\n'));
        expect(lines.filter((l) => CJK.test(l))).toEqual([]);
        await shot(page, 'codex-outage-english.png');
      });

  // A send to a provider the user turned off is refused before Codex starts; the English window
  // reads the refusal in English, the provider's name kept.
  test('codex: the English window reads the refusal of a turned-off provider in English', async ({page, backend, fake, family}) => {
    test.setTimeout(120_000);
    await ready(page);
    await toEnglish(page);
    const chat = await openTask(page, backend, family, fake, KEY);
    const providers = (await callFromPage(page, 'list_model_providers')).ok as {id: string; name: string}[];
    const loopback = providers.find((p) => p.name === 'Loopback')!;
    expect((await callFromPage(page, 'set_model_provider_enabled', {id: loopback.id, enabled: false})).err).toBeUndefined();
    await send(chat, 'say hello');
    const refusal = chat.locator('.row-note.error').filter({hasText: 'The model provider "Loopback" chosen for Codex is turned off'});
    await expect(refusal).toHaveCount(1, {timeout: 60_000});
    await expect(refusal).toContainText('Settings → Model Providers');
    const lines = (await chat.getByTestId('row-note').allInnerTexts()).flatMap((t) => t.split('\n'));
    expect(lines.filter((l) => CJK.test(l))).toEqual([]);
    expect(fake.calls()).toEqual([]);
    await shot(page, 'codex-provider-off-english.png');
  });

  // A Chat Completions provider that is down, reached through the relay: Codex's status, the
  // relay's reason and the provider the program names all read in English, in the counting
  // retry note and in the line that ends the turn.
  test('codex: the English window reads a relayed provider that is down in English', async ({page, backend}) => {
    test.setTimeout(180_000);
    await ready(page);
    await toEnglish(page);
    const closedPort = 'http://127.0.0.1:9';
    const chat = await openTask(page, backend, {...FAMILIES[0]!, urlKey: 'openaiBaseUrl'}, {url: closedPort} as Fake, KEY);
    await send(chat, 'say hello');
    await expect(chat.getByTestId('send')).toBeVisible({timeout: 150_000});
    const down = chat.locator('.row-note.error').filter({hasText: 'Connecting to the upstream failed'}).filter({hasText: '(model provider "Loopback", http://127.0.0.1:9'});
    await expect(down).toHaveCount(1);
    await expect(chat.locator('.row-note').filter({hasText: 'Connecting to the upstream failed'}).filter({hasText: 'Retry 5 of 5 (retries stopped)'})).toHaveCount(1);
    const lines = (await chat.getByTestId('row-note').allInnerTexts()).flatMap((t) => t.split('\n'));
    expect(lines.filter((l) => CJK.test(l))).toEqual([]);
    await shot(page, 'codex-relay-down-english.png');
  });
});

// A CLI that cannot start (a broken install, a bad configuration) exits before its first
// event; the reason it printed on standard error is what the user needs to see.
for (const family of FAMILIES) {
  test.describe(`${family.kind} early exit`, () => {
    test.use({ family });
    test(`${family.kind}: a CLI that exits before its first event shows the end of its standard error`, async ({ page, backend, fake }) => {
      test.setTimeout(90_000);
      const broken = path.join(backend.root, 'broken-cli');
      writeFileSync(broken, '#!/bin/sh\necho "starting up" >&2\necho "fatal: the configuration at line 3 is broken" >&2\nexit 3\n', { mode: 0o755 });
      const chat = await openTask(page, backend, { ...family, cli: broken }, fake, KEY);
      await send(chat, 'say hello');
      await expect(chat.getByTestId('send')).toBeVisible({ timeout: 60_000 });
      await expect(chat.locator('.row-note.error').filter({ hasText: 'fatal: the configuration at line 3 is broken' })).toBeVisible();
      await shot(page, `${family.kind}-early-exit.png`);
    });
  });
}
