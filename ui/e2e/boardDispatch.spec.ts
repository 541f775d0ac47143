// A board card dispatched by the running backend's loop (ticking every 300 ms) to the fake
// CLI: it comes back for review, and its dialog shows the conversation and confirms it done.
import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SESSION, assistant, init, readUser, result, useFakeClaude, write } from './fakeClaude';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

test.use({ backendOptions: { env: { TARNWHEEL_SCHEDULER_PERIOD_MS: '300' } } });

test('a pending card runs, comes back for review with its conversation, and is confirmed done', async ({ page, backend }) => {
  await ready(page);
  const tool = write({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 'tu1', name: 'Bash', input: { command: 'ls' } }] }, parent_tool_use_id: null });
  await useFakeClaude(page, backend, [[readUser, init, tool, assistant([{ type: 'text', text: '登录页已完成' }]), result]]);
  const wsDir = path.join(backend.root, 'projects', 'dispatch');
  await openWorkspace(page, wsDir);
  // The transcript Claude Code would keep of the card's turn (the fake keeps none).
  const dir = path.join(backend.env.HOME!, '.claude', 'projects', wsDir.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const lines = [
    { type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content: '实现登录页' } },
    { type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content: [{ type: 'tool_use', id: 'tu1', name: 'Bash', input: { command: 'ls' } }] } },
    { type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu1', content: 'a.txt' }] } },
    { type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content: [{ type: 'text', text: '登录页已完成' }] } },
  ];
  writeFileSync(path.join(dir, `${SESSION}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>).find((w) => w.name === 'dispatch')!;
  await page.getByTestId('sidebar').getByRole('button', { name: '看板', exact: true }).click();
  const made = await callFromPage(page, 'board_create_card', {
    input: { title: '登录页', description: '实现登录页', column: 'pending', priority: 'high', tags: [], workspaceId: ws.id, useWorktree: false, cliKind: 'claude' },
  });
  expect(made.err).toBeUndefined();
  const id = (made.ok as { id: number }).id;
  const review = page.getByTestId('board-column-review');
  await expect(review.locator(`[data-card-id="${id}"]`)).toBeVisible({ timeout: 20_000 });
  await review.locator(`[data-card-id="${id}"]`).click();
  const dialog = page.getByTestId('board-dialog');
  const talk = dialog.getByTestId('board-conversation');
  await expect(talk.getByTestId('board-msg').first()).toContainText('实现登录页');
  await expect(talk).toContainText('登录页已完成');
  await expect(talk).toContainText('过程明细（');
  await page.screenshot({ path: path.join(shots, 'board-conversation.png') });
  await dialog.getByTestId('board-confirm').click();
  await expect(page.getByTestId('board-column-done').locator(`[data-card-id="${id}"]`)).toBeVisible();
});
