// Prompts that wait for the user survive the page: the real Claude Code CLI, against a loopback
// model, asks for a permission or a question; a reload (or a second window) gets the card back
// with everything it had, its answer lets the turn go on, and an answer in one window ends the
// card in the other.
import { test, expect, callFromPage, ready, openWorkspace, type Backend } from './fixtures';
import { startFake, type Fake } from './loopbackModel';
import type { Page } from '@playwright/test';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const REAL_CLAUDE = path.resolve(here, '../../tests/peers/node_modules/.bin/claude');

/** Runs `body` with the backend pointed at the real Claude Code CLI and the CLI at the loopback model. */
async function withRealClaude(page: Page, body: (model: Fake) => Promise<void>): Promise<void> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tw-model-api-'));
  const model = await startFake('fake_anthropic.py', path.join(dir, 'api.log'), {});
  try {
    expect(await callFromPage(page, 'set_cli_path', { kind: 'claude', value: REAL_CLAUDE })).toEqual({ ok: null });
    const list = [
      { key: 'ANTHROPIC_BASE_URL', value: model.url },
      { key: 'ANTHROPIC_API_KEY', value: 'sk-tarnwheel-test' },
      { key: 'CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC', value: '1' },
      { key: 'DISABLE_TELEMETRY', value: '1' },
      { key: 'DISABLE_AUTOUPDATER', value: '1' },
      { key: 'IS_SANDBOX', value: '1' },
    ];
    expect((await callFromPage(page, 'set_env_vars', { list })).err).toBeUndefined();
    await body(model);
    expect(model.calls().filter((c) => c.refused)).toEqual([]);
  } finally {
    model.proc.stdin!.end();
    model.proc.kill();
    rmSync(dir, { recursive: true, force: true });
  }
}

/** A draft in the workspace whose first message, in the default permission mode, creates the task. */
async function createTask(page: Page, workspace: string, message: string) {
  await page.locator('.new-task').click();
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await draft.locator('label select').first().selectOption({ label: workspace });
  await draft.getByTestId('draft-permission').selectOption('default');
  const input = draft.getByTestId('composer-input');
  await input.fill(message);
  await input.press('Enter');
  await expect(page.getByTestId('chat-view')).toBeVisible();
}

/** A second window on the same program, showing the same task. */
async function secondWindow(page: Page, backend: Backend): Promise<Page> {
  const other = await page.context().newPage();
  await other.goto(backend.url);
  await ready(other);
  const chat = other.getByTestId('chat-view');
  if (!(await chat.isVisible())) await other.locator('.task-row').first().click();
  await expect(chat).toBeVisible();
  return other;
}

test.skip(!existsSync(REAL_CLAUDE), 'tests/peers/node_modules is missing (scripts/setup installs it)');

test('a reload during a pending permission brings its card back, and its answer lets the turn go on', async ({ page, backend }) => {
  test.setTimeout(120_000);
  await ready(page);
  await withRealClaude(page, async (model) => {
    const wsDir = path.join(backend.root, 'projects', 'pending-perm');
    await openWorkspace(page, wsDir);
    await createTask(page, 'pending-perm', 'RUN_TOOL now');
    const card = page.getByTestId('chat-view').getByTestId('permission-card');
    await expect(card).toBeVisible({ timeout: 60_000 });
    await expect(card).toContainText('tw-tool-ok');

    await page.reload();
    await ready(page);
    const chat = page.getByTestId('chat-view');
    const again = chat.getByTestId('permission-card');
    await expect(again).toBeVisible();
    await expect(again).toContainText('权限请求');
    await expect(again).toContainText('tw-tool-ok');
    await expect(chat.getByTestId('stop')).toBeVisible();
    await again.getByTestId('perm-allow').click();
    await expect(again).toHaveCount(0);
    await expect(chat.getByTestId('row-tool').first()).toHaveClass(/status-done/, { timeout: 60_000 });
    await expect(chat.getByTestId('row-assistant').last()).toContainText('Tool finished.', { timeout: 60_000 });
    await expect(chat.getByTestId('send')).toBeVisible();
    expect(existsSync(path.join(wsDir, 'tw-tool-marker'))).toBe(true);
    expect(model.calls().some((c) => String(c.tool_result_text ?? '').includes('tw-tool-ok'))).toBe(true);

    // Once answered, a reload shows no card.
    await page.reload();
    await ready(page);
    await expect(page.getByTestId('chat-view').getByTestId('row-assistant').last()).toContainText('Tool finished.');
    await expect(page.getByTestId('chat-view').getByTestId('permission-card')).toHaveCount(0);
    await expect(page.locator('#global-error-bar')).toHaveCount(0);
  });
});

test('a reload during a question brings its card back with its options, and the answer reaches the model', async ({ page, backend }) => {
  test.setTimeout(120_000);
  await ready(page);
  await withRealClaude(page, async (model) => {
    await openWorkspace(page, path.join(backend.root, 'projects', 'pending-ask'));
    await createTask(page, 'pending-ask', 'ASK_USER please');
    await expect(page.getByTestId('chat-view').getByTestId('question-card')).toContainText('Which colour?', { timeout: 60_000 });

    // Every heading a question's row shows in the reloaded page, however briefly.
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { askOutcomes: string[] }).askOutcomes = seen;
      new MutationObserver(() => {
        document.querySelectorAll('[data-testid="row-ask-outcome"]').forEach((e) => seen.push(e.textContent ?? ''));
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.reload();
    await ready(page);
    const chat = page.getByTestId('chat-view');
    const card = chat.getByTestId('question-card');
    await expect(card).toContainText('Which colour?');
    await expect(card).toContainText('Red');
    await expect(chat).not.toContainText('(未答)');
    await expect(chat.getByTestId('row-ask')).toHaveCount(0);
    // The history came before the program said the question still waits: its row claimed nothing meanwhile.
    expect(await page.evaluate(() => (window as unknown as { askOutcomes: string[] }).askOutcomes)).toEqual([]);
    await card.getByText('Blue').click();
    await card.getByTestId('question-submit').click();
    await expect(card).toHaveCount(0);
    await expect(chat.getByTestId('row-note').filter({ hasText: '已回答提问' })).toBeVisible();
    await expect(chat.getByTestId('row-assistant').last()).toContainText('Tool finished.', { timeout: 60_000 });
    const answered = model.calls().filter((c) => c.tool_result);
    expect(answered).toHaveLength(1);
    expect(answered[0]!.tool_result_text).toContain('"Which colour?"="Blue"');
  });
});

test('a second window is shown the waiting permission, and its answer ends the card in the first', async ({ page, backend }) => {
  test.setTimeout(120_000);
  await ready(page);
  await withRealClaude(page, async () => {
    const wsDir = path.join(backend.root, 'projects', 'pending-two');
    await openWorkspace(page, wsDir);
    await createTask(page, 'pending-two', 'RUN_TOOL now');
    const first = page.getByTestId('chat-view');
    await expect(first.getByTestId('permission-card')).toBeVisible({ timeout: 60_000 });

    const other = await secondWindow(page, backend);
    const chat = other.getByTestId('chat-view');
    const card = chat.getByTestId('permission-card');
    await expect(card).toContainText('tw-tool-ok');
    await card.getByTestId('perm-allow').click();
    await expect(card).toHaveCount(0);

    // The first window hears the answer: its card ends with the same note, and the turn goes on there too.
    await expect(first.getByTestId('permission-card')).toHaveCount(0);
    await expect(first.getByTestId('row-note').filter({ hasText: '已允许 Bash' })).toBeVisible();
    await expect(first.getByTestId('row-assistant').last()).toContainText('Tool finished.', { timeout: 60_000 });
    await expect(chat.getByTestId('row-assistant').last()).toContainText('Tool finished.', { timeout: 60_000 });
    expect(existsSync(path.join(wsDir, 'tw-tool-marker'))).toBe(true);
    await other.close();
  });
});
