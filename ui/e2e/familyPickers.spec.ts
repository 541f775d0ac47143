// The model pickers of the Codex, OpenCode, Kimi Code, Pi and Hermes task bars through the
// running program: a provider's model (and the family's effort, mode or thinking) chosen in
// the bar, the frames the page sent and the task row that answered, then — for the families
// whose pinned CLI runs here — a message whose turn reaches the loopback model API with the
// provider's key and the chosen model. Screenshots of each bar in both languages go to
// test-results/screenshots.
import { test as base, expect, callFromPage, ready, openWorkspace, type Backend } from './fixtures';
import { PEERS, loopbackFixtures, loopbackProvider, type Fake } from './loopbackModel';
import type { Page } from '@playwright/test';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
const KEY = 'sk-tarnwheel-picker';

interface Family {
  kind: string;
  /** The pinned CLI under tests/peers/node_modules, when its turn runs here. */
  cli: string | null;
  fake: string;
  urlKey: 'openaiBaseUrl' | 'responsesBaseUrl' | 'anthropicBaseUrl';
  picker: string;
  /** The family's other selectors: test id and the value chosen. */
  extra: Array<[string, string]>;
  /** The commands the page must have sent, in order, with their arguments (taskId left out). */
  sent: (provider: string) => Array<[string, Record<string, unknown>]>;
  row: (provider: string) => Record<string, unknown>;
  answer: string;
  /** Where the launch refuses on this machine, the failure the chat must show instead. */
  refusal?: string;
}

const FAMILIES: Family[] = [
  {
    kind: 'codex',
    cli: '.bin/codex',
    fake: 'fake_responses.py',
    urlKey: 'responsesBaseUrl',
    picker: 'setting-codex-model',
    extra: [['setting-codex-approval', 'readOnly']],
    sent: (p) => [
      ['update_task_codex_model', { model: 'fake-model', providerId: p, providerModel: 'fake-model' }],
      ['update_task_codex_config', { effort: 'medium', approval: 'readOnly' }],
    ],
    row: (p) => ({ codex_model: 'fake-model', codex_provider_id: p, codex_provider_model: 'fake-model', codex_approval: 'readOnly' }),
    answer: 'Hello from the fake model.',
  },
  {
    kind: 'opencode',
    cli: 'opencode-ai/bin/opencode.exe',
    fake: 'fake_chat_completions.py',
    urlKey: 'openaiBaseUrl',
    picker: 'setting-opencode-model',
    extra: [['setting-opencode-effort', 'low']],
    sent: (p) => [
      ['update_task_opencode_model', { model: `${p}/fake-model`, providerId: p, providerModel: 'fake-model' }],
      ['update_task_opencode_effort', { effort: 'low' }],
    ],
    row: (p) => ({ opencode_model: `${p}/fake-model`, opencode_provider_id: p, opencode_provider_model: 'fake-model', opencode_effort: 'low' }),
    answer: 'Hello from fake',
  },
  {
    kind: 'pi',
    cli: '.bin/pi',
    fake: 'fake_chat_completions.py',
    urlKey: 'openaiBaseUrl',
    picker: 'setting-pi-model',
    extra: [['setting-pi-thinking', 'low']],
    sent: (p) => [
      ['set_task_pi_config', { provider: p, model: 'fake-model', thinking: null }],
      ['set_task_pi_config', { provider: p, model: 'fake-model', thinking: 'low' }],
    ],
    row: (p) => ({ pi_provider: p, pi_model: 'fake-model', pi_thinking: 'low' }),
    answer: 'Hello from fake',
  },
  {
    kind: 'kimi',
    cli: '.bin/claude-code-acp',
    fake: 'fake_anthropic.py',
    urlKey: 'anthropicBaseUrl',
    picker: 'setting-kimi-model',
    extra: [['setting-kimi-mode', 'plan'], ['setting-kimi-thinking', 'high']],
    sent: (p) => [
      ['update_task_kimi_model', { model: `provider:${p}:fake-model` }],
      ['update_task_kimi_mode', { mode: 'plan' }],
      ['update_task_kimi_thinking', { thinking: 'high' }],
    ],
    row: (p) => ({ kimi_model: `provider:${p}:fake-model`, kimi_mode: 'plan', kimi_thinking: 'high' }),
    answer: '',
    // A provider's model runs only through a Kimi account's login, which no test here has.
    // (The bar is read in English by then, and so is the refusal.)
    refusal: 'Kimi Code is not logged in',
  },
  {
    kind: 'hermes',
    cli: null,
    fake: 'fake_chat_completions.py',
    urlKey: 'openaiBaseUrl',
    picker: 'setting-hermes-model',
    extra: [],
    sent: (p) => [['set_task_hermes_model', { model: `${p}/fake-model`, providerId: p, providerModel: 'fake-model' }]],
    row: (p) => ({ hermes_model: `${p}/fake-model`, hermes_provider_id: p, hermes_provider_model: 'fake-model' }),
    answer: '',
  },
];

const test = base.extend<{ fake: Fake; backend: Backend; family: Family }>({
  family: [FAMILIES[0]!, { option: true }],
  ...loopbackFixtures({ FAKE_API_KEY: KEY }),
});

const provider = (page: Page, family: Family, fake: Fake) =>
  loopbackProvider(page, family.urlKey, family.urlKey === 'anthropicBaseUrl' ? fake.url : `${fake.url}/v1`, KEY);

async function switchLanguage(page: Page, lang: 'zh' | 'en'): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('language-select').selectOption(lang);
  await page.locator('.nav-back').click();
}

for (const family of FAMILIES) {
  test.describe(family.kind, () => {
    test.use({ family });
    test(`a ${family.kind} task: a provider's model chosen in the bar reaches the row and the launch`, async ({ page, backend, fake }) => {
      test.setTimeout(180_000);
      mkdirSync(shots, { recursive: true });
      const sent: string[] = [];
      page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(String(f.payload))));
      await page.reload();
      await ready(page);
      const cli = family.cli ? path.join(PEERS, 'node_modules', family.cli) : null;
      const runs = cli !== null && existsSync(cli);
      if (runs) expect(await callFromPage(page, 'set_cli_path', { kind: family.kind, value: cli })).toEqual({ ok: null });
      const dir = path.join(backend.root, 'work');
      await openWorkspace(page, dir);
      const ws = ((await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[]).find((w) => w.path === dir)!;
      // The provider is made after the task bar is on screen: the picker must find it without a reload.
      const task = (await callFromPage(page, 'create_task', { workspaceId: ws.id, title: `${family.kind} picker`, model: 'sonnet', effort: 'high', permissionMode: 'default', cliKind: family.kind })).ok as { id: number };
      await page.reload();
      await ready(page);
      await page.locator('.task-row').filter({ hasText: `${family.kind} picker` }).click();
      const bar = page.getByTestId('chat-view').getByTestId('settings-bar');
      await expect(bar.getByTestId(family.picker)).toBeVisible();
      const id = await provider(page, family, fake);

      await bar.getByTestId(family.picker).click();
      // The panel opens at the top of the page, placed against the window, not inside the bar.
      const panel = page.getByTestId(`${family.picker}-panel`);
      await panel.locator(`[data-group="${id}"]`).getByText('fake-model').click();
      await expect(bar.getByTestId(family.picker)).toContainText('fake-model');
      for (const [testId, value] of family.extra) {
        await expect(bar.getByTestId(testId)).toBeVisible();
        await bar.getByTestId(testId).selectOption(value);
        await expect(bar.getByTestId(testId)).toHaveValue(value);
      }
      const mine = sent
        .map((s) => JSON.parse(s) as { cmd?: string; args?: Record<string, unknown> })
        .filter((m) => m.cmd !== undefined && family.sent(id).some(([c]) => c === m.cmd))
        .map((m) => [m.cmd, Object.fromEntries(Object.entries(m.args ?? {}).filter(([k]) => k !== 'taskId'))]);
      expect(mine).toEqual(family.sent(id));
      const row = ((await callFromPage(page, 'list_tasks', { workspaceId: ws.id })).ok as Array<Record<string, unknown>>).find((t) => t.id === task.id)!;
      expect(row).toMatchObject(family.row(id));
      await bar.screenshot({ path: path.join(shots, `bar-${family.kind}-zh.png`) });
      await switchLanguage(page, 'en');
      await expect(bar.getByTestId(family.picker)).toBeVisible();
      await bar.screenshot({ path: path.join(shots, `bar-${family.kind}-en.png`) });

      if (!runs) return;
      const input = page.getByTestId('chat-view').getByTestId('composer-input');
      await input.fill('say hello');
      await input.press('Enter');
      if (family.refusal) {
        await expect(page.getByTestId('chat-view')).toContainText(family.refusal, { timeout: 60_000 });
        return;
      }
      await expect(page.getByTestId('chat-view').getByTestId('row-assistant').last()).toContainText(family.answer, { timeout: 120_000 });
      // The answer only comes with the provider's key; the model asked for is the one chosen.
      const model = (c: Record<string, unknown>) => String(c.model ?? (c.body as { model?: unknown } | undefined)?.model ?? '');
      expect(fake.calls().some((c) => model(c).includes('fake-model'))).toBe(true);
    });
  });
}
