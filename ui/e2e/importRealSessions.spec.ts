// The import dialog with sessions the pinned CLIs of tests/peers wrote themselves, run by
// hand in the workspace's folder against loopback model APIs: an `opencode run` session
// (kept in the user's own OpenCode database) is listed and, once imported, its
// conversation is the task's history; a `codex exec` session is titled by its prompt; a
// session without a title reads in the window's language. Screenshots go to
// test-results/screenshots.
import { test as base, expect, callFromPage, ready, openWorkspace, toEnglish, type Backend } from './fixtures';
import { PEERS, loopbackFixtures, startFake, type Fake } from './loopbackModel';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

/** Runs a CLI to its end with no input (a CLI reading a pipe would wait on it); rejects on failure. */
function run(program: string, args: string[], opts: { cwd: string; env: NodeJS.ProcessEnv; timeout: number }): Promise<void> {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { cwd: opts.cwd, env: opts.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout!.on('data', (d: Buffer) => (output += d.toString()));
    child.stderr!.on('data', (d: Buffer) => (output += d.toString()));
    const timer = setTimeout(() => child.kill('SIGKILL'), opts.timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve();
      else reject(new Error(`${path.basename(program)} ${args.join(' ')} ended with ${code ?? signal}: ${output}`));
    });
  });
}
const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
const OPENCODE = path.join(PEERS, 'node_modules/opencode-ai/bin/opencode.exe');
const CODEX = path.join(PEERS, 'node_modules/.bin/codex');
const UNTITLED = '0199dddd-0000-7000-8000-00000000000d';

// The program's proxy is the Chat Completions fake OpenCode talks to.
const test = base.extend<{ fake: Fake; backend: Backend; family: { fake: string } }>({
  family: [{ fake: 'fake_openai_chat.py' }, { option: true }],
  ...loopbackFixtures({}),
});

/** Runs `opencode run` in `work` as the user would, with the user's own folders. */
async function opencodeRun(backend: Backend, fake: Fake, work: string, prompt: string): Promise<void> {
  const config = path.join(String(backend.env.XDG_CONFIG_HOME), 'opencode');
  mkdirSync(config, { recursive: true });
  writeFileSync(
    path.join(config, 'opencode.json'),
    JSON.stringify({
      $schema: 'https://opencode.ai/config.json',
      provider: { fake: { npm: '@ai-sdk/openai-compatible', name: 'Fake', options: { baseURL: `${fake.url}/v1`, apiKey: 'sk-fake' }, models: { 'fake-model': { name: 'fake-model' } } } },
    }),
  );
  // As from the user's shell: PWD names the folder (opencode takes its folder from it). The
  // words as separate arguments: opencode quotes one that holds spaces.
  await run(OPENCODE, ['run', '--pure', '-m', 'fake/fake-model', ...prompt.split(' ')], { cwd: work, env: { ...backend.env, PWD: work }, timeout: 120_000 });
}

/** Runs `codex exec` in `work` against a loopback Responses API, with the user's own Codex home. */
async function codexExec(backend: Backend, work: string, prompt: string): Promise<void> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tw-responses-'));
  const responses = await startFake('fake_responses.py', path.join(dir, 'api.log'), {});
  try {
    const base = `${responses.url}/v1`;
    const env = { ...backend.env, OPENAI_API_KEY: 'sk-fake', HTTPS_PROXY: responses.url, HTTP_PROXY: responses.url, NO_PROXY: '127.0.0.1,localhost' };
    const config = ['-c', 'model_provider=loop', '-c', 'model_providers.loop.name=Loop', '-c', `model_providers.loop.base_url=${base}`, '-c', 'model_providers.loop.wire_api=responses', '-c', 'model_providers.loop.env_key=OPENAI_API_KEY'];
    await run(CODEX, ['exec', ...config, '-m', 'fake-model', '--skip-git-repo-check', prompt], { cwd: work, env, timeout: 120_000 });
  } finally {
    responses.proc.stdin!.end();
    responses.proc.kill();
    rmSync(dir, { recursive: true, force: true });
  }
}

test('sessions the real opencode run and codex exec wrote are listed, titled and imported', async ({ page, backend, fake }) => {
  test.setTimeout(300_000);
  mkdirSync(shots, { recursive: true });
  const work = path.join(backend.root, 'work');
  mkdirSync(work, { recursive: true });
  await opencodeRun(backend, fake, work, 'Please refactor the parser');
  await codexExec(backend, work, 'Rename the deploy script to use rsync');
  // A Codex session of this folder that never got a prompt.
  const day = path.join(backend.root, 'home', '.codex', 'sessions', '2026', '12', '21');
  mkdirSync(day, { recursive: true });
  writeFileSync(path.join(day, `rollout-2026-12-21T10-00-00-${UNTITLED}.jsonl`), JSON.stringify({ type: 'session_meta', payload: { id: UNTITLED, cwd: work } }) + '\n');

  await page.reload();
  await ready(page);
  expect((await callFromPage(page, 'set_cli_path', { kind: 'opencode', value: OPENCODE })).err).toBeUndefined();
  await openWorkspace(page, work);
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[]).find((w) => w.path === work)!;

  const row = page.getByTestId('workspace-row').filter({ hasText: 'work' });
  await row.hover();
  await row.getByTestId('import-sessions-open').click();
  const dialog = page.getByTestId('import-sessions');
  const sessions = dialog.getByTestId('import-session');

  // Codex: titled by the prompt `codex exec` was given; the untitled one by its id.
  await dialog.getByTestId('import-family').selectOption('codex');
  await expect(sessions).toHaveCount(2);
  await expect(sessions.filter({ hasText: 'Rename the deploy script to use rsync' })).toHaveCount(1);
  await expect(sessions.filter({ hasText: '历史会话 0199dddd' })).toHaveCount(1);

  // OpenCode: the session `opencode run` keeps in the user's own database.
  await dialog.getByTestId('import-family').selectOption('opencode');
  await expect(sessions).toHaveCount(1, { timeout: 60_000 });
  const sessionId = await sessions.first().getAttribute('data-session');
  expect(sessionId).toMatch(/^ses_[0-9A-Za-z]+$/);
  await page.screenshot({ path: path.join(shots, 'import-real-sessions-zh.png') });
  await sessions.first().getByRole('checkbox').check();
  await dialog.getByTestId('import-confirm').click();
  await expect(dialog).toHaveCount(0, { timeout: 120_000 });
  const tasks = (await callFromPage(page, 'list_tasks', { workspaceId: ws.id })).ok as Array<Record<string, unknown>>;
  const task = tasks.find((t) => t.opencode_session_id === sessionId)!;
  expect(task).toBeTruthy();
  // Copied into the folder's database: the task's own server reads the conversation.
  const history = (await callFromPage(page, 'load_history', { taskId: task.id })).ok as Array<Record<string, unknown>>;
  expect(history.filter((h) => h.role === 'user').map((h) => h.text)).toEqual(['Please refactor the parser']);
  expect(history.some((h) => h.role === 'assistant')).toBe(true);

  // The English window names the untitled session in English, and imports it so.
  await toEnglish(page);
  await row.hover();
  await row.getByTestId('import-sessions-open').click();
  await dialog.getByTestId('import-family').selectOption('codex');
  const untitled = sessions.filter({ hasText: 'Session 0199dddd' });
  await expect(untitled).toHaveCount(1);
  await expect(dialog).not.toContainText('历史会话');
  await page.screenshot({ path: path.join(shots, 'import-real-sessions-en.png') });
  await untitled.getByRole('checkbox').check();
  await dialog.getByTestId('import-confirm').click();
  await expect(dialog).toHaveCount(0);
  const after = (await callFromPage(page, 'list_tasks', { workspaceId: ws.id })).ok as Array<Record<string, unknown>>;
  expect(after.find((t) => t.codex_thread_id === UNTITLED)?.title).toBe('Session 0199dddd');
});
