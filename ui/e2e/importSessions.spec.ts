// The import of outside sessions through the running program: Claude Code transcripts and
// Codex rollouts planted in the backend's HOME for one workspace's folder are listed per
// family, searched, imported as tasks, and then shown as imported. Screenshots in both
// languages go to test-results/screenshots.
import { test, expect, callFromPage, ready, openWorkspace, toEnglish } from './fixtures';
import { mkdirSync, writeFileSync, utimesSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

const CLAUDE_OLD = '11111111-1111-4111-8111-111111111111';
const CLAUDE_NEW = '22222222-2222-4222-8222-222222222222';
const CODEX_ID = '0199aaaa-bbbb-7ccc-8ddd-eeeeffff0000';
const OTHER_ID = '0199aaaa-bbbb-7ccc-8ddd-eeeeffff9999';

function plant(home: string, work: string): void {
  const project = path.join(home, '.claude', 'projects', work.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(project, { recursive: true });
  const user = (text: string) => JSON.stringify({ type: 'user', message: { role: 'user', content: text } });
  writeFileSync(path.join(project, `${CLAUDE_OLD}.jsonl`), [user('Fix the tokenizer in parser.rs'), JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text: 'The tokenizer drops trailing whitespace tokens.' }] } })].join('\n') + '\n');
  writeFileSync(path.join(project, `${CLAUDE_NEW}.jsonl`), [user('hello'), JSON.stringify({ type: 'ai-title', aiTitle: 'Release notes draft' })].join('\n') + '\n');
  const old = new Date('2026-01-02T03:04:05Z');
  utimesSync(path.join(project, `${CLAUDE_OLD}.jsonl`), old, old);

  const day = path.join(home, '.codex', 'sessions', '2026', '12', '20');
  mkdirSync(day, { recursive: true });
  const rollout = (id: string, cwd: string, message: string) =>
    [
      JSON.stringify({ type: 'session_meta', payload: { id, cwd } }),
      JSON.stringify({ type: 'event_msg', payload: { type: 'user_message', message } }),
    ].join('\n') + '\n';
  writeFileSync(path.join(day, `rollout-2026-12-20T10-00-00-${CODEX_ID}.jsonl`), rollout(CODEX_ID, `${work.toUpperCase()}/`, 'Port the build to Meson'));
  // A session of another folder is not this workspace's.
  writeFileSync(path.join(day, `rollout-2026-12-20T11-00-00-${OTHER_ID}.jsonl`), rollout(OTHER_ID, '/elsewhere', 'Not mine'));
}

test('outside Claude Code and Codex sessions are listed, searched and imported as tasks', async ({ page, backend }) => {
  test.setTimeout(60_000);
  mkdirSync(shots, { recursive: true });
  const sent: string[] = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(String(f.payload))));
  await page.reload();
  await ready(page);
  const work = path.join(backend.root, 'work');
  plant(path.join(backend.root, 'home'), work);
  await openWorkspace(page, work);
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[]).find((w) => w.path === work)!;

  const row = page.getByTestId('workspace-row').filter({ hasText: 'work' });
  await row.hover();
  await row.getByTestId('import-sessions-open').click();
  const dialog = page.getByTestId('import-sessions');
  await expect(dialog.getByRole('heading')).toHaveText('导入「work」的历史会话');
  const sessions = dialog.getByTestId('import-session');
  // Newest first; the AI title wins over the first prompt.
  await expect(sessions).toHaveCount(2);
  await expect(sessions.nth(0)).toContainText('Release notes draft');
  await expect(sessions.nth(1)).toContainText('Fix the tokenizer in parser.rs');

  // A search reaches into the transcript and shows where it hit.
  await dialog.getByTestId('import-search').fill('WHITESPACE tokens');
  await expect(sessions).toHaveCount(1);
  await expect(sessions.nth(0)).toContainText('The tokenizer drops trailing whitespace tokens.');
  await page.screenshot({ path: path.join(shots, 'import-sessions-zh.png') });
  await sessions.nth(0).getByRole('checkbox').check();
  await dialog.getByTestId('import-confirm').click();
  await expect(dialog).toHaveCount(0);
  await expect(page.getByTestId('toast').filter({ hasText: '已导入 1 个会话' })).toBeVisible();
  await expect(row.getByText('Fix the tokenizer in parser.rs')).toBeVisible();

  // The imported session is marked and sorted last; Codex lists only this folder's rollout.
  await row.hover();
  await row.getByTestId('import-sessions-open').click();
  await expect(sessions).toHaveCount(2);
  await expect(sessions.nth(1)).toContainText('已导入');
  await expect(sessions.nth(1).getByRole('checkbox')).toBeDisabled();
  await dialog.getByTestId('import-family').selectOption('codex');
  await expect(sessions).toHaveCount(1);
  await expect(sessions.nth(0)).toContainText('Port the build to Meson');
  await sessions.nth(0).getByRole('checkbox').check();
  await dialog.getByTestId('import-confirm').click();
  await expect(dialog).toHaveCount(0);

  const tasks = (await callFromPage(page, 'list_tasks', { workspaceId: ws.id })).ok as Array<Record<string, unknown>>;
  expect(tasks.map((t) => [t.cli_kind, t.title, t.claude_session_id ?? null, t.codex_thread_id ?? null]).sort()).toEqual([
    ['claude', 'Fix the tokenizer in parser.rs', CLAUDE_OLD, null],
    ['codex', 'Port the build to Meson', null, CODEX_ID],
  ]);
  const calls = sent.map((s) => JSON.parse(s) as { cmd?: string; args?: Record<string, unknown> }).filter((m) => m.cmd === 'import_sessions');
  expect(calls.map((c) => c.args)).toEqual([
    { workspaceId: ws.id, sessions: [{ cli_kind: 'claude', session_id: CLAUDE_OLD, title: 'Fix the tokenizer in parser.rs' }] },
    { workspaceId: ws.id, sessions: [{ cli_kind: 'codex', session_id: CODEX_ID, title: 'Port the build to Meson' }] },
  ]);
  expect(sent.some((s) => s.includes('"cmd":"list_importable_sessions"') && s.includes('"query":"WHITESPACE tokens"'))).toBe(true);

  // The same dialog in English.
  await toEnglish(page);
  await row.hover();
  await row.getByTestId('import-sessions-open').click();
  await expect(dialog.getByRole('heading')).toHaveText('Import past sessions of “work”');
  await dialog.getByTestId('import-family').selectOption('codex');
  await expect(sessions.nth(0)).toContainText('Imported');
  await page.screenshot({ path: path.join(shots, 'import-sessions-en.png') });
});
