// Schedules in Chromium against the running backend, its loop ticking every 300 ms: the
// popover's preview, a schedule made from the composer and cancelled, the overview, and a
// fired message shown in the chat before the fake CLI answers it.
import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assistant, init, readUser, result, useFakeClaude } from './fakeClaude';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

test.use({ backendOptions: { env: { TARNWHEEL_SCHEDULER_PERIOD_MS: '300' } } });

async function taskIn(page: import('@playwright/test').Page, dir: string, title: string): Promise<number> {
  await openWorkspace(page, dir);
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>).find((w) => w.name === path.basename(dir))!;
  const r = await callFromPage(page, 'create_task', { workspaceId: ws.id, title, model: 'opus', effort: 'high', permissionMode: 'default', cliKind: 'claude', providerId: null, providerModel: null });
  expect(r.err).toBeUndefined();
  await page.reload();
  await ready(page);
  await page.getByTestId('sidebar').getByTestId('task-row').filter({ hasText: title }).click();
  return (r.ok as { id: number }).id;
}

test('the popover previews, creates from the composer, lists and cancels; the overview groups by task', async ({ page, backend }) => {
  await ready(page);
  const taskId = await taskIn(page, path.join(backend.root, 'projects', 'sched'), 'sched task');
  await page.getByTestId('schedule-button').click();
  const pop = page.getByTestId('schedule-popover');
  await expect(pop.getByTestId('schedule-empty-hint')).toHaveText('请先在输入框中填写要发送的内容');
  await expect(pop.getByTestId('schedule-create')).toBeDisabled();

  await pop.getByTestId('schedule-mode-cron').click();
  await pop.getByTestId('schedule-cron').fill('0 0 9 * * 1');
  await expect(pop.getByTestId('schedule-preview')).toHaveText('Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration.');
  await pop.getByTestId('schedule-cron').fill('*/15 * * * *');
  await expect(pop.getByTestId('schedule-preview')).toContainText('下次触发: ');
  await expect(pop.getByTestId('schedule-preview')).toContainText(' · ');

  await page.getByTestId('composer-input').fill('每刻钟看一下构建');
  await expect(pop.getByTestId('schedule-empty-hint')).toHaveCount(0);
  await pop.getByTestId('schedule-create').click();
  await expect(pop.getByTestId('schedule-row')).toHaveCount(1);
  await expect(pop.getByTestId('schedule-row')).toContainText('Cron: */15 * * * * · 下次 ');
  await expect(page.getByTestId('schedule-badge')).toHaveText('1');
  await expect(page.getByTestId('composer-input')).toHaveValue('');
  const listed = (await callFromPage(page, 'list_task_schedules', { taskId })).ok as Array<{ label: string }>;
  expect(listed.map((s) => s.label)).toEqual(['Cron: */15 * * * *']);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'schedule-popover.png') });

  // The overview lists it under its task.
  await page.keyboard.press('Escape');
  await page.getByTestId('sidebar').getByRole('button', { name: '定时任务', exact: true }).click();
  const overview = page.getByTestId('schedule-overview');
  await expect(overview.getByRole('heading', { name: '定时总览 (1)' })).toBeVisible();
  await expect(overview.getByTestId('schedule-group')).toContainText('sched task');
  await page.screenshot({ path: path.join(shots, 'schedule-overview.png') });
  await overview.getByTestId('schedule-cancel').click();
  await expect(overview.getByText('暂无定时任务')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('schedule-badge')).toHaveCount(0);
});

test('a fired schedule shows its message in the chat and the agent answers it', async ({ page, backend }) => {
  await ready(page);
  await useFakeClaude(page, backend, [[readUser, init, assistant([{ type: 'text', text: '构建正常' }]), result]]);
  const taskId = await taskIn(page, path.join(backend.root, 'projects', 'fire'), 'fire task');
  await page.getByTestId('composer-input').fill('看一下构建');
  await page.getByTestId('schedule-button').click();
  const pop = page.getByTestId('schedule-popover');
  // An amount of one minute is the least the form takes; the row is moved up to now below.
  await pop.getByTestId('schedule-amount').fill('1');
  await pop.getByTestId('schedule-unit').selectOption('minute');
  await expect(pop.getByTestId('schedule-preview')).toContainText('下次触发: ');
  await pop.getByTestId('schedule-create').click();
  await expect(pop.getByTestId('schedule-row')).toContainText('1 分钟后一次');
  await page.keyboard.press('Escape');
  // What the loop fires is what the store holds: an "after 0 s" twin of the same message.
  const made = await callFromPage(page, 'create_schedule', {
    taskId,
    spec: { kind: 'after_duration', seconds: 0 },
    label: 'now',
    parts: [{ kind: 'text', text: '现在看一下构建' }],
    displaySegments: [{ kind: 'text', text: '现在看一下构建' }],
  });
  expect(made.err).toBeUndefined();
  const chat = page.getByTestId('chat-view');
  await expect(chat).toContainText('现在看一下构建');
  await expect(chat).toContainText('构建正常');
  await page.screenshot({ path: path.join(shots, 'schedule-fired.png') });
  const left = (await callFromPage(page, 'list_task_schedules', { taskId })).ok as Array<{ label: string }>;
  expect(left.map((s) => s.label)).toEqual(['1 分钟后一次']);
});
