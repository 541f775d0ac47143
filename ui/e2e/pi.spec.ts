// Pi tasks in the window against the real backend and the fake `pi` (tests/fakes/pi/pi): a turn
// whose sub-agent starts and completes under the call that started it, shown on the Pi sub-agent
// card; the thinking selector offering the levels the live process gave, and a choice applied to
// it (screenshots in test-results/screenshots).
import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import type { Page } from '@playwright/test';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_PI = path.resolve(here, '../../tests/fakes/pi/pi');
const shots = path.resolve(here, '../test-results/screenshots');

/** A model provider Pi can run with: enabled, with a key, a Chat Completions address and one model. */
async function piProvider(page: Page): Promise<string> {
  const created = (await callFromPage(page, 'create_model_provider', { name: 'Loopback' })).ok as Record<string, unknown>;
  const edit = {
    id: created.id,
    name: 'Loopback',
    anthropicBaseUrl: '',
    openaiBaseUrl: 'http://127.0.0.1:9/v1',
    responsesBaseUrl: '',
    apiKey: 'sk-e2e',
    models: ['m1'],
    modelMap: created.modelMap ?? null,
    modelContextWindows: created.modelContextWindows ?? {},
    proxyMode: created.proxyMode ?? 'none',
    proxyUrl: '',
    proxyNoProxy: '',
  };
  expect((await callFromPage(page, 'update_model_provider', edit)).err).toBeUndefined();
  expect((await callFromPage(page, 'set_model_provider_enabled', { id: created.id, enabled: true })).err).toBeUndefined();
  const listed = (await callFromPage(page, 'list_model_providers')).ok as Array<Record<string, unknown>>;
  expect(listed.find((p) => p.id === created.id)).toMatchObject({ enabled: true, models: ['m1'] });
  return created.id as string;
}

test('a Pi sub-agent on its card, and the thinking levels the process offers', async ({ page, backend }) => {
  test.setTimeout(90_000);
  await ready(page);
  const log = path.join(backend.root, 'pi.log');
  expect(await callFromPage(page, 'set_cli_path', { kind: 'pi', value: FAKE_PI })).toEqual({ ok: null });
  const env = await callFromPage(page, 'set_env_vars', {
    list: [
      { key: 'FAKE_PI_LOG', value: log },
      { key: 'FAKE_PI_SESSION', value: path.join(backend.root, 'pi-session.jsonl') },
      { key: 'FAKE_PI_LEVELS', value: JSON.stringify({ levels: ['off', 'low', 'high'] }) },
    ],
  });
  expect(env.err).toBeUndefined();
  const provider = await piProvider(page);

  const dir = path.join(backend.root, 'work');
  await openWorkspace(page, dir);
  const workspaces = (await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[];
  const workspace = workspaces.find((w) => w.path === dir)!;
  const task = (
    await callFromPage(page, 'create_task', { workspaceId: workspace.id, title: 'pi helper', model: 'sonnet', effort: 'high', permissionMode: 'default', cliKind: 'pi' })
  ).ok as { id: number };
  expect((await callFromPage(page, 'set_task_pi_config', { taskId: task.id, provider, model: 'm1', thinking: null })).err).toBeUndefined();
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'pi helper' }).click();
  const chat = page.getByTestId('chat-view');
  await expect(chat).toBeVisible();

  // No process yet: every level, and "default" while the task has none.
  const thinking = chat.getByTestId('setting-pi-thinking');
  await expect(thinking).toHaveValue('default');
  await expect(thinking.locator('option')).toHaveText([
    '默认 (default)', '关闭 (off)', '最少 (minimal)', '低 (low)', '中 (medium)', '高 (high)', '很高 (xhigh)', '最高 (max)',
  ]);

  const input = chat.getByTestId('composer-input');
  await input.fill('subagent');
  await input.press('Enter');
  const call = page.locator('[data-testid="row-tool"][data-tool-use-id="sub-1"]');
  await expect(call).toBeVisible();
  const card = call.getByTestId('pi-subagent');
  await expect(card).toContainText('完成');
  await expect(card).toContainText('scan the repo');
  await expect(card).toContainText('45s');
  await expect(card).toContainText('3 次调用');
  await expect(page.locator('.task-row .status-dot')).toHaveClass(/status-success/);
  // The call opens onto its sub-agent card, and the card onto the sub-agent's result.
  await call.locator('summary').first().click();
  await card.locator('summary').click();
  await expect(card.locator('strong').filter({ hasText: '3' })).toBeVisible();
  await expect(chat).toContainText('The helper is done.');
  mkdirSync(shots, { recursive: true });
  await call.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'pi-subagent.png') });

  // The process runs now: the view asks again when the model changes, and offers its levels.
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'pi helper' }).click();
  const again = page.getByTestId('chat-view').getByTestId('setting-pi-thinking');
  await expect(again.locator('option')).toHaveText(['默认 (default)', '关闭 (off)', '低 (low)', '高 (high)']);
  await again.selectOption('high');
  await expect(again).toHaveValue('high');
  await expect(again.locator('option')).toHaveText(['关闭 (off)', '低 (low)', '高 (high)']);
  // The level goes on Pi's command line, never through a live switch that Pi would write
  // into the user's settings: the next turn starts a process with it.
  await page.getByTestId('chat-view').getByTestId('composer-input').fill('again');
  await page.getByTestId('chat-view').getByTestId('composer-input').press('Enter');
  const lines = () => readFileSync(log, 'utf8').split('\n').filter((l) => l.trim() !== '');
  await expect
    .poll(() =>
      lines()
        .map((l) => JSON.parse(l) as { start?: string[] })
        .filter((e) => e.start)
        .some((e) => e.start!.join(' ').includes('--thinking high')),
    )
    .toBe(true);
  expect(lines().filter((l) => l.includes('"set_thinking_level"'))).toEqual([]);
  // A closed selector shows one value: opened as a list for the picture, its options are visible.
  await again.evaluate((el) => ((el as HTMLSelectElement).size = 3));
  await page.getByTestId('chat-view').getByTestId('settings-bar').screenshot({ path: path.join(shots, 'pi-thinking-levels.png') });
  await again.evaluate((el) => ((el as HTMLSelectElement).size = 0));
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});
