// The English window against the real backend, read as a new user reads it: after a fork, on
// the Dependencies page and on Kimi Code's sub-agents page it holds no Chinese of the program's
// own; a family whose CLI is missing (the backend runs on a PATH of its own) is marked in the
// agent picker, and a message sent in such a task is refused with one short reason and a link
// to the Dependencies page. Screenshots of each go to test-results/screenshots.
import { test, expect, ready, openWorkspace, callFromPage, toEnglish } from './fixtures';
import { SESSION, readUser, init, assistant, result, useFakeClaude } from './fakeClaude';
import type { Page } from '@playwright/test';
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

// Han characters, CJK punctuation and full-width forms.
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

// A PATH that holds git and nothing else, and an npm prefix with nothing in it, so that no
// agent CLI of the machine is found there; with SHELL /bin/false the login shell adds nothing
// to the PATH, and the test's own HOME holds no CLI either.
const bin = mkdtempSync(path.join(tmpdir(), 'tw-english-bin-'));
symlinkSync('/usr/bin/git', path.join(bin, 'git'));
const npmPrefix = mkdtempSync(path.join(tmpdir(), 'tw-english-npm-'));
const noAgentCli = { backendOptions: { env: { PATH: bin, SHELL: '/bin/false', NPM_CONFIG_PREFIX: npmPrefix, npm_config_prefix: npmPrefix } } };

/** Every text the window shows inside `root`: its visible text, the choices of its lists and its placeholders. */
async function shownTexts(page: Page, root = 'body'): Promise<string[]> {
  return page.locator(root).evaluate((el) => {
    const out = [(el as HTMLElement).innerText];
    for (const o of Array.from(el.querySelectorAll('option'))) out.push(o.textContent ?? '');
    for (const i of Array.from(el.querySelectorAll('[placeholder]'))) out.push(i.getAttribute('placeholder') ?? '');
    for (const i of Array.from(el.querySelectorAll('input'))) out.push((i as HTMLInputElement).value);
    return out;
  });
}

async function expectNoCjk(page: Page, root = 'body'): Promise<void> {
  const lines = (await shownTexts(page, root)).flatMap((t) => t.split('\n')).filter((l) => CJK.test(l));
  expect(lines).toEqual([]);
}

/** What Claude Code itself would have written for the first turn; the fake writes no transcript. */
function writeTranscript(home: string, cwd: string) {
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const lines = [
    { type: 'user', promptId: 'p1', sessionId: SESSION, message: { role: 'user', content: 'plan the work' } },
    { type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content: [{ type: 'text', text: 'First answer.' }] } },
  ];
  writeFileSync(path.join(dir, `${SESSION}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

test('after a fork the English window shows the forked title in English and no Chinese of its own', async ({ page, backend }) => {
  test.setTimeout(60_000);
  mkdirSync(shots, { recursive: true });
  await ready(page);
  await toEnglish(page);
  await useFakeClaude(page, backend, [[readUser, init, assistant([{ type: 'text', text: 'First answer.' }]), result]]);
  const wsDir = path.join(backend.root, 'projects', 'fork-en');
  await openWorkspace(page, wsDir);
  await page.locator('.new-task').click();
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await draft.locator('label select').first().selectOption({ label: 'fork-en' });
  await draft.getByTestId('composer-input').fill('plan the work');
  await draft.getByTestId('composer-input').press('Enter');
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByTestId('row-assistant')).toContainText('First answer.');
  await expect(chat.getByTestId('send')).toBeVisible();
  // The turn ran, so the picker no longer marks Claude Code missing (its path was set above).
  await expect(page.getByTestId('setting-family-missing')).toHaveCount(0);
  writeTranscript(backend.env.HOME!, wsDir);

  await chat.getByTestId('fork').click();
  await expect(page.getByTestId('pane-title').filter({ hasText: 'plan the work (fork)' })).toBeVisible();
  await expect(page.getByTestId('chat-view').getByTestId('row-assistant').last()).toContainText('First answer.');
  // The stored title keeps the backend's mark; only the window reads it in English.
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; path: string }>).find((w) => w.path === wsDir)!;
  const tasks = (await callFromPage(page, 'list_tasks', { workspaceId: ws.id })).ok as Array<{ title: string }>;
  expect(tasks.map((t) => t.title)).toContain('plan the work（分叉）');
  await expect(page.locator('.task-title').filter({ hasText: 'plan the work (fork)' }).first()).toBeVisible();
  await expectNoCjk(page);
  await page.screenshot({ path: path.join(shots, 'english-after-fork.png') });
});

test.describe('without any agent CLI', () => {
  test.use(noAgentCli);
  test('a missing CLI: marked in the agent picker, a send refused with one short reason and a link to the Dependencies page', async ({ page, backend }) => {
    test.setTimeout(60_000);
    mkdirSync(shots, { recursive: true });
    await ready(page);
    // Outside the folders above only the fixed system folders are searched (/usr/local/bin):
    // a machine that keeps Kimi Code there cannot show it missing.
    const kimi = (await callFromPage(page, 'cli_status', { kind: 'kimi' })).ok as { resolvedPath: string | null };
    test.skip(kimi.resolvedPath !== null, `Kimi Code is installed at ${kimi.resolvedPath} on this machine`);
    await toEnglish(page);
    await openWorkspace(page, path.join(backend.root, 'projects', 'missing-cli'));
    await page.locator('.new-task').click();
    const draft = page.locator('[data-testid="pane"].selected .draft-body');
    await draft.locator('label select').first().selectOption({ label: 'missing-cli' });
    const family = draft.getByTestId('draft-family');
    await expect(family.locator('option[value="kimi"]')).toHaveText('Kimi Code (CLI not found)');
    await family.selectOption('kimi');
    await expect(draft.getByTestId('draft-family-missing')).toHaveText('CLI not found · Dependencies');
    await page.screenshot({ path: path.join(shots, 'english-picker-missing-cli.png') });

    await draft.getByTestId('composer-input').fill('hello kimi');
    await draft.getByTestId('composer-input').press('Enter');
    const chat = page.getByTestId('chat-view');
    const note = chat.getByTestId('row-note').filter({ hasText: 'Kimi Code is not installed' });
    await expect(note).toHaveText(/^Kimi Code is not installed: its CLI \(kimi\) was not found/);
    await expect(page.getByTestId('setting-family-missing')).toBeVisible();
    // The places searched stay behind a disclosure, not in the headline.
    const searched = note.getByTestId('cli-missing-searched');
    await expect(searched.locator('summary')).toHaveText('Places searched');
    await expect(searched.locator('li').first()).toBeHidden();
    await searched.locator('summary').click();
    await expect(searched.locator('li').first()).toHaveText('PATH');
    await expect(searched.locator('li').nth(1)).toHaveText(path.join(backend.env.HOME!, '.local', 'bin'));
    await expectNoCjk(page, '[data-testid="chat-view"]');
    await page.screenshot({ path: path.join(shots, 'english-send-missing-cli.png') });

    await note.getByTestId('cli-missing-open-deps').click();
    const deps = page.getByTestId('settings-page-dependencies');
    await expect(deps).toBeVisible();
    // No button that can only fail: Kimi Code says how to install it instead.
    await expect(page.getByTestId('dep-hint-kimi')).toHaveText('Kimi Code CLI cannot be installed from the app yet: install it as its official website describes', { timeout: 20_000 });
    await expect(page.getByTestId('dep-install-kimi')).toHaveCount(0);
    await expect(page.getByTestId('dep-manual-kimi')).toHaveText('Install it yourself');
    await expectNoCjk(page, '[data-testid="settings-page-dependencies"]');
    await page.setViewportSize({ width: 1280, height: 1700 });
    await page.screenshot({ path: path.join(shots, 'english-dependencies.png') });
  });
});

test('Kimi Code’s sub-agents page in the English window: the built-ins in English', async ({ page }) => {
  mkdirSync(shots, { recursive: true });
  await ready(page);
  await toEnglish(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-subagents').click();
  await page.getByTestId('family-tab-kimi').click();
  const subagents = page.getByTestId('settings-page-subagents');
  await expect(subagents).toHaveAttribute('data-family', 'kimi');
  const rows = page.getByTestId('subagents-builtin').getByTestId('subagents-row');
  await expect(rows).toHaveCount(3);
  await expect(rows.first()).toContainText('General software engineering assistant');
  await expectNoCjk(page, '[data-testid="settings-page-subagents"]');
  await page.screenshot({ path: path.join(shots, 'english-kimi-subagents.png') });
  // Its detail too: the built-in's prompt is the program's own text.
  await rows.nth(1).click();
  const detail = page.getByTestId('subagents-detail');
  await expect(detail).toContainText('Searches, reads and summarises the repository without changing any file');
  await expectNoCjk(page, '[data-testid="subagents-detail"]');
  await page.screenshot({ path: path.join(shots, 'english-kimi-subagent-detail.png') });
});
