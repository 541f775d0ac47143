// Board cards with tasks, against the running backend and its loop (ticking every 300 ms) with
// the fake CLI: a card whose task waits for a permission shows it on its tile, also in a window
// opened while the prompt is open, until it is answered; the card's agent settings of another
// family reach its task; a press on a card becomes a drag only after the pointer moved.
import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import path from 'node:path';
import { init, readUser, result, useFakeClaude, write } from './fakeClaude';

test.use({ backendOptions: { env: { TARNWHEEL_SCHEDULER_PERIOD_MS: '300' } } });

type Task = Record<string, unknown> & { id: number };

test('a waiting task shows on its card, after a reload too, until it is answered; the card\'s codex settings reach the task', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  const bash = { command: 'ls' };
  await useFakeClaude(page, backend, [
    [
      readUser,
      init,
      write({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 'tu1', name: 'Bash', input: bash }] }, parent_tool_use_id: null }),
      write({ type: 'control_request', request_id: 'perm-1', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: bash } }),
      { read: 'control_response' },
      result,
    ],
  ]);
  const wsDir = path.join(backend.root, 'projects', 'waits');
  await openWorkspace(page, wsDir);
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>).find((w) => w.name === 'waits')!;
  const openBoard = () => page.getByTestId('sidebar').getByRole('button', { name: '看板', exact: true }).click();
  await openBoard();
  // A card whose task asks before it runs a tool.
  const config = { ...((await callFromPage(page, 'get_new_task_config')).ok as Record<string, unknown>), permission_mode: 'default', cli_kind: 'claude' };
  const made = await callFromPage(page, 'board_create_card', {
    input: { title: '要权限', description: '列出文件', column: 'pending', priority: 'high', tags: [], workspaceId: ws.id, useWorktree: false, cliKind: 'claude', cliConfig: config },
  });
  expect(made.err).toBeUndefined();
  const id = (made.ok as { id: number }).id;
  const tile = page.locator(`[data-testid="board-card"][data-card-id="${id}"]`);
  await expect(tile.getByTestId('board-waiting')).toBeVisible({ timeout: 20_000 });
  // The loop moves a card whose task waits to review.
  await expect(page.getByTestId('board-column-review').locator(`[data-card-id="${id}"]`)).toBeVisible({ timeout: 10_000 });

  // A window opened now never saw the prompt: the listing says it waits.
  await page.reload();
  await ready(page);
  await openBoard();
  await expect(tile.getByTestId('board-waiting')).toBeVisible();
  const taskId = ((await callFromPage(page, 'board_list_cards')).ok as Array<{ id: number; taskId: number }>).find((c) => c.id === id)!.taskId;
  const answered = await callFromPage(page, 'respond_permission', { taskId, requestId: 'perm-1', behavior: 'allow', message: null, planNextMode: null, optionId: null });
  expect(answered.err).toBeUndefined();
  await expect(tile.getByTestId('board-waiting')).toHaveCount(0);
  await expect(page.getByTestId('board-column-review').locator(`[data-card-id="${id}"]`)).toBeVisible({ timeout: 10_000 });

  // The card's own settings, for another family: they become the task's.
  await tile.click();
  const dialog = page.getByTestId('board-dialog');
  await dialog.getByTestId('board-field-cli').selectOption('codex');
  await dialog.getByTestId('board-agent-codex_effort').selectOption('high');
  await dialog.getByTestId('board-agent-codex_approval').selectOption('readOnly');
  await dialog.getByTestId('board-save').click();
  await expect(page.getByText('已保存')).toBeVisible();
  await expect
    .poll(async () => {
      // Board tasks stay out of the task list; a setter that changes nothing answers the row.
      const t = (await callFromPage(page, 'set_task_pinned', { taskId, pinned: false })).ok as Task;
      return [t.cli_kind, t.codex_effort, t.codex_approval];
    })
    .toEqual(['codex', 'high', 'readOnly']);
  const saved = ((await callFromPage(page, 'board_list_cards')).ok as Array<{ id: number; cliKind: string; cliConfig: Record<string, unknown> }>).find((c) => c.id === id)!;
  expect([saved.cliKind, saved.cliConfig.cli_kind, saved.cliConfig.codex_effort, saved.cliConfig.codex_approval]).toEqual(['codex', 'codex', 'high', 'readOnly']);
});

test('a press that moves less than 6 px opens the card and moves nothing; further, it drags', async ({ page, backend }) => {
  await ready(page);
  await callFromPage(page, 'board_set_max_concurrent', { max: 1 });
  await openWorkspace(page, path.join(backend.root, 'projects', 'presses'));
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>).find((w) => w.name === 'presses')!;
  const ids: number[] = [];
  for (const title of ['一', '二']) {
    const r = await callFromPage(page, 'board_create_card', {
      input: { title, description: title, column: 'planning', priority: 'low', tags: [], workspaceId: ws.id, useWorktree: false, cliKind: 'claude' },
    });
    ids.push((r.ok as { id: number }).id);
  }
  await page.getByTestId('sidebar').getByRole('button', { name: '看板', exact: true }).click();
  const first = page.locator(`[data-testid="board-card"][data-card-id="${ids[0]}"]`);
  const box = (await first.boundingBox())!;
  const x = box.x + 30;
  const y = box.y + 20;
  const positions = async () => ((await callFromPage(page, 'board_list_cards')).ok as Array<{ id: number; column: string; position: number }>).map((c) => [c.id, c.column, c.position]);
  const before = await positions();

  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 4, y + 3, { steps: 4 });
  await page.mouse.up();
  await expect(page.getByTestId('board-dialog')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('board-dialog')).toHaveCount(0);
  expect(await positions()).toEqual(before);

  // Past the threshold the card follows to the planning column's empty area below the second card.
  const column = (await page.getByTestId('board-column-planning').boundingBox())!;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y + 7);
  await page.mouse.move(column.x + 40, column.y + column.height - 30, { steps: 5 });
  await page.mouse.up();
  await expect(page.getByTestId('board-dialog')).toHaveCount(0);
  await expect.poll(async () => ((await positions()).find((c) => c[0] === ids[0]) ?? [])[2]).toBe(3000);
});
