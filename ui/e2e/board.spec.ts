// The board in Chromium against the running backend (its loop held back, so nothing is
// dispatched): drags within and across columns, a drop the column rule refuses, and the
// card dialog with a comment.
import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

test.use({ backendOptions: { env: { TARNWHEEL_SCHEDULER_PERIOD_MS: '3600000' } } });

type Card = { id: number; title: string; column: string; position: number };

async function setUp(page: import('@playwright/test').Page, root: string): Promise<Record<string, number>> {
  await openWorkspace(page, path.join(root, 'projects', 'kanban'));
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>).find((w) => w.name === 'kanban')!;
  const ids: Record<string, number> = {};
  for (const [title, column] of [['甲', 'pending'], ['乙', 'pending'], ['丙', 'pending'], ['规划一', 'planning']] as const) {
    const r = await callFromPage(page, 'board_create_card', {
      input: { title, description: `做${title}`, column, priority: 'medium', tags: ['前端'], workspaceId: ws.id, useWorktree: false, cliKind: 'claude' },
    });
    expect(r.err).toBeUndefined();
    ids[title] = (r.ok as Card).id;
  }
  await page.getByTestId('sidebar').getByRole('button', { name: '看板', exact: true }).click();
  await expect(page.getByTestId('board-view')).toBeVisible();
  return ids;
}

const cards = async (page: import('@playwright/test').Page) => (await callFromPage(page, 'board_list_cards')).ok as Card[];
const tile = (page: import('@playwright/test').Page, id: number) => page.locator(`[data-testid="board-card"][data-card-id="${id}"]`);

test('cards drag within and across columns; a refused drop sends nothing', async ({ page, backend }) => {
  await ready(page);
  const ids = await setUp(page, backend.root);
  const pending = page.getByTestId('board-column-pending');
  await expect(pending.getByTestId('board-card')).toHaveCount(3);
  await expect(pending.getByTestId('board-column-count')).toHaveText('3');

  // 丙 from below onto 甲: between 甲 and 乙.
  await tile(page, ids['丙']!).dragTo(tile(page, ids['甲']!));
  await expect.poll(async () => (await cards(page)).find((c) => c.id === ids['丙'])!.position).toBe(1500);
  await expect(pending.getByTestId('board-card').nth(1)).toHaveAttribute('data-card-id', String(ids['丙']));

  // A planning card dropped on the pending column's empty area goes last.
  await tile(page, ids['规划一']!).dragTo(pending, { targetPosition: { x: 60, y: 400 } });
  await expect.poll(async () => (await cards(page)).find((c) => c.id === ids['规划一'])).toMatchObject({ column: 'pending', position: 3000 });

  // Into review no card may be dropped: nothing moves, locally or in the store.
  const before = await cards(page);
  await tile(page, ids['甲']!).dragTo(page.getByTestId('board-column-review'), { targetPosition: { x: 60, y: 200 } });
  await expect(page.getByTestId('board-column-review').getByTestId('board-card')).toHaveCount(0);
  expect(await cards(page)).toEqual(before);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'board.png') });

  // The graph tab: one node per shown card, an arrow per dependency; a click opens the card.
  expect((await callFromPage(page, 'board_add_dependency', { cardId: ids['乙'], dependsOnCardId: ids['甲'] })).err).toBeUndefined();
  await page.getByTestId('board-tab-graph').click();
  await expect(page.getByTestId('board-node')).toHaveCount(4);
  await expect(page.getByTestId('board-edge')).toHaveCount(1);
  await page.screenshot({ path: path.join(shots, 'board-graph.png') });
  await page.locator(`[data-testid="board-node"][data-card-id="${ids['乙']}"]`).click();
  await expect(page.getByTestId('board-dialog').getByRole('heading', { name: '乙' })).toBeVisible();
  await expect(page.getByTestId('board-deps')).toContainText('甲');
});

test('the card dialog saves fields and queues a comment', async ({ page, backend }) => {
  await ready(page);
  const ids = await setUp(page, backend.root);
  await tile(page, ids['乙']!).click();
  const dialog = page.getByTestId('board-dialog');
  await expect(dialog.getByRole('heading', { name: '乙' })).toBeVisible();
  await dialog.getByTestId('board-field-title').fill('乙(改)');
  await dialog.getByTestId('board-field-priority').selectOption('high');
  // The agent settings start from the default for new tasks; a change makes them the card's own.
  await expect(dialog.getByTestId('board-agent')).toContainText('继承默认');
  await dialog.getByTestId('board-agent-effort').selectOption('low');
  await dialog.getByTestId('board-save').click();
  await expect.poll(async () => (await cards(page)).find((c) => c.id === ids['乙']) as unknown as { cliConfig: { effort: string; cli_kind: string } | null })
    .toMatchObject({ cliConfig: { effort: 'low', cli_kind: 'claude' } });
  await expect(tile(page, ids['乙']!)).toContainText('乙(改)');
  await expect(tile(page, ids['乙']!)).toContainText('高');

  await dialog.getByTestId('board-comment-input').fill('记得补测试');
  await dialog.getByTestId('board-comment-only').click();
  await expect(dialog.getByTestId('board-comment')).toHaveCount(1);
  await expect(dialog.getByTestId('board-comment')).toContainText('记得补测试');
  await expect(dialog.getByTestId('board-comment')).toContainText('排队中');
  await expect(tile(page, ids['乙']!).getByTestId('board-queued')).toContainText('1');
  await page.screenshot({ path: path.join(shots, 'board-dialog.png') });
});

test('the board fits a 1280x800 window: every control in view, columns scrolling inside, the dialog moving nothing', async ({ page, backend }) => {
  await ready(page);
  const ids = await setUp(page, backend.root);
  const view = page.getByTestId('board-view');
  const inWindow = async (loc: import('@playwright/test').Locator) => {
    const b = (await loc.boundingBox())!;
    return b.x >= 0 && b.y >= 0 && b.x + b.width <= 1280 && b.y + b.height <= 800;
  };
  const box = (await view.boundingBox())!;
  expect(box.x + box.width).toBeLessThanOrEqual(1280);
  for (const id of ['board-new', 'board-search', 'board-filter-workspace', 'board-filter-tag', 'board-filter-priority', 'board-max', 'board-tab-list', 'board-tab-graph']) {
    expect(await inWindow(page.getByTestId(id)), id).toBe(true);
  }
  // The columns that do not fit scroll inside the board: the last one can be reached.
  const columns = view.locator('.board-columns');
  const scroll = await columns.evaluate((el) => ({ client: el.clientWidth, width: el.scrollWidth }));
  expect(scroll.client).toBeLessThanOrEqual(1280);
  await page.getByTestId('board-column-done').scrollIntoViewIfNeeded();
  expect(await inWindow(page.getByTestId('board-column-done').locator('.board-column-head'))).toBe(true);
  const frame = await page.getByTestId('app-frame').evaluate((el) => ({ left: el.getBoundingClientRect().left, scroll: el.scrollLeft }));
  expect(frame).toEqual({ left: 0, scroll: 0 });
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'board-1280x800.png') });

  // Opening a card's dialog leaves the frame where it was.
  const before = (await page.getByTestId('sidebar').boundingBox())!;
  await tile(page, ids['甲']!).click();
  const dialog = page.locator('.board-dialog');
  await expect(dialog).toBeVisible();
  expect(await inWindow(dialog)).toBe(true);
  expect((await page.getByTestId('sidebar').boundingBox())!.x).toBe(before.x);
  expect(await page.getByTestId('app-frame').evaluate((el) => el.scrollLeft)).toBe(0);
  await page.screenshot({ path: path.join(shots, 'board-dialog-1280x800.png') });
});
