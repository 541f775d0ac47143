// A first run and a restart as a new user meets them: the tour alone leads from a fresh data
// folder to a first sent message, and the window's preferences survive a restart of the real
// window (GTK + WebKitGTK under Xvfb) with the launch secret in no file another user can read.
import { test, expect, callFromPage, ready, startBackend, stopBackend, restartBackend } from './fixtures';
import { init, assistant, readUser, result, useFakeClaude, write } from './fakeClaude';
import { execFileSync } from 'node:child_process';
import { lstatSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

const SHOTS = process.env.TW_SHOTS ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../test-results/screenshots');

test('a fresh data folder reaches a first answer and the end of the code chapter by doing what the tour says', async ({ page, backend }) => {
  test.setTimeout(90_000);
  mkdirSync(SHOTS, { recursive: true });
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  await useFakeClaude(page, backend, [[readUser, init, assistant([{ type: 'text', text: 'Hello, new user.' }]), result]]);
  const tour = page.getByTestId('tour');
  const shot = (name: string) => page.screenshot({ path: path.join(SHOTS, `tour-${name}.png`) });
  await expect(tour).toContainText('起步 · 1/5');
  await tour.getByRole('button', { name: '下一步' }).click();
  await expect(tour).toContainText('起步 · 2/5');
  await tour.getByRole('button', { name: '打开示例工作区' }).click();
  // "Create one here": the highlighted button's draft is the step done.
  await expect(tour).toContainText('起步 · 3/5');
  await shot('new-task');
  const example = (await callFromPage(page, 'get_example_workspace_path')).ok as string;
  const name = path.basename(example);
  await page.locator('.new-task').click();
  await expect(tour).toContainText('起步 · 4/5');
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await expect(draft.locator('label select').first().locator('option:checked')).toHaveText(name);
  await tour.getByRole('button', { name: '下一步' }).click();
  await expect(tour).toContainText('起步 · 5/5');
  const input = draft.getByTestId('composer-input');
  await input.click();
  await input.fill('hello from the tour');
  await shot('send-message');
  await input.press('Enter');
  // The step waits for the answer, then the code chapter opens the example's files itself.
  await expect(page.getByTestId('chat-view').getByText('Hello, new user.')).toBeVisible({ timeout: 15_000 });
  await expect(tour).toContainText('看代码 · 1/3');
  const tree = page.getByTestId('files-sidebar').locator('[data-tour="file-tree"]');
  await expect(tree).toBeVisible();
  await expect(tree.locator('[data-testid="file-tree-row"][data-path="README.md"]')).toBeVisible();
  await expect(page.locator('.tour-cutout')).toHaveCount(1);
  await shot('file-tree');
  await tour.getByRole('button', { name: '下一步' }).click();
  await expect(tour).toContainText('看代码 · 2/3');
  const fileView = page.getByTestId('file-view');
  await expect(fileView).toBeVisible();
  await expect(page.getByTestId('file-tab')).toContainText('README.md');
  await shot('file-view');
  await tour.getByRole('button', { name: '下一步' }).click();
  await expect(tour).toContainText('看代码 · 3/3');
  // "Change a few words, then press Ctrl+S or click Save": the editor takes the keys.
  const editor = page.getByTestId('file-editor');
  await expect(editor).toBeVisible();
  await editor.click();
  await page.keyboard.press('End');
  await page.keyboard.type(' (edited on the tour)');
  await shot('edit-file');
  // Three columns and two panes at 1280 px: the panes are narrow, yet nothing of their headers
  // and selects is cut off at their edges.
  const cut = await page.evaluate(() => {
    const out: string[] = [];
    for (const pane of Array.from(document.querySelectorAll<HTMLElement>('[data-testid="pane"]'))) {
      const p = pane.getBoundingClientRect();
      for (const el of Array.from(pane.querySelectorAll<HTMLElement>('.pane-header button, .pane-header .view-toggle, select'))) {
        const r = el.getBoundingClientRect();
        if (r.width === 0) continue;
        if (r.left < p.left - 0.5 || r.right > p.right + 0.5) out.push(`${el.tagName} ${el.textContent?.trim() || el.getAttribute('aria-label')}: ${r.left}-${r.right} in ${p.left}-${p.right}`);
        if (el.matches('.view-toggle button') && el.scrollWidth > el.clientWidth + 1) out.push(`squeezed ${el.textContent}`);
      }
    }
    return out;
  });
  expect(cut).toEqual([]);
  await page.getByTestId('file-save').click();
  await expect(tour).toContainText('进阶选项 · 1/4');
  expect(readFileSync(path.join(example, 'README.md'), 'utf8')).toContain('(edited on the tour)');
  const tasks = (await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; path: string }>;
  const ws = tasks.find((w) => w.path === example)!;
  const list = (await callFromPage(page, 'list_tasks', { workspaceId: ws.id })).ok as unknown[];
  expect(list).toHaveLength(1);
  // One draft opened, one task: the answer's pane is one of two, not squeezed among drafts.
  await expect(page.getByTestId('pane')).toHaveCount(2);
});

test('a first message that fails pauses the tour on its error, whose buttons then work', async ({ page, backend }) => {
  test.setTimeout(60_000);
  mkdirSync(SHOTS, { recursive: true });
  await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
  // What Claude Code answers without a login.
  const notLoggedIn = [readUser, init, assistant([{ type: 'text', text: 'Not logged in · Please run /login' }]), write({ type: 'result', subtype: 'success', is_error: true, result: 'Not logged in · Please run /login' })];
  const answered = [readUser, assistant([{ type: 'text', text: 'Now it works.' }]), result];
  await useFakeClaude(page, backend, [[...notLoggedIn, ...answered]]);
  const tour = page.getByTestId('tour');
  await tour.getByRole('button', { name: '下一步' }).click();
  await tour.getByRole('button', { name: '打开示例工作区' }).click();
  await page.locator('.new-task').click();
  await tour.getByRole('button', { name: '下一步' }).click();
  await expect(tour).toContainText('起步 · 5/5');
  const input = page.locator('[data-testid="pane"].selected').getByTestId('composer-input');
  await input.click();
  await input.fill('hello');
  await input.press('Enter');
  // Paused, on the same step: the error row is in view and nothing covers it.
  await expect(page.getByTestId('tour-paused')).toBeVisible({ timeout: 15_000 });
  await expect(page.getByTestId('tour-paused')).toContainText('起步 · 5/5');
  await expect(page.locator('.tour-block, .tour-dim')).toHaveCount(0);
  const open = page.getByTestId('login-open-providers');
  await expect(open).toBeVisible();
  // The card keeps clear of what it sends the user to: the error's buttons and the Send button.
  const card = (await page.getByTestId('tour-paused').boundingBox())!;
  for (const named of ['login-open-providers', 'login-start', 'send']) {
    const r =
        (await page.locator('[data-testid="pane"].selected').getByTestId(named).boundingBox())!;
    const apart = r.x >= card.x + card.width || card.x >= r.x + r.width ||
        r.y >= card.y + card.height || card.y >= r.y + r.height;
    expect(apart, `the paused card ${JSON.stringify(card)} covers ${named} ${JSON.stringify(r)}`)
        .toBe(true);
  }
  await page.screenshot({ path: path.join(SHOTS, 'tour-paused-on-error.png') });
  await open.click();
  await expect(page.getByTestId('app-frame')).toHaveAttribute('data-view', 'settings');
  await expect(page.getByTestId('settings-page-modelProviders')).toBeVisible();
  // Back at the task, the next message that is answered takes the tour on.
  await page.getByTestId('settings-nav-back').click();
  await input.fill('hello again');
  await input.press('Enter');
  await expect(page.getByTestId('chat-view').getByText('Now it works.')).toBeVisible({ timeout: 15_000 });
  await expect(tour).toContainText('看代码 · 1/3');
  await expect(page.getByTestId('tour-paused')).toHaveCount(0);
});

/** Every regular file under `dir` that holds `needle`, with its mode. */
function filesHolding(dir: string, needle: string): Array<{ file: string; mode: number }> {
  const out: Array<{ file: string; mode: number }> = [];
  const walk = (d: string) => {
    let names: string[] = [];
    try {
      names = readdirSync(d);
    } catch {
      return;
    }
    for (const n of names) {
      const p = path.join(d, n);
      const st = lstatSync(p);
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && st.size < 256 * 1024 * 1024) {
        try {
          if (readFileSync(p).includes(needle)) out.push({ file: p, mode: st.mode & 0o777 });
        } catch {
          /* unreadable to us is unreadable to others */
        }
      }
    }
  };
  walk(dir);
  return out;
}

/** The mean brightness (0–255) of the window's display, from a screenshot of its root window. */
function displayBrightness(display: string, shot: string): number {
  execFileSync('import', ['-display', display, '-window', 'root', shot]);
  const mean = execFileSync('convert', [shot, '-colorspace', 'Gray', '-format', '%[fx:mean*255]', 'info:']).toString();
  return Number(mean);
}

test('the window keeps its preferences across a restart, and the launch secret reaches no readable file', async ({ context }) => {
  test.setTimeout(120_000);
  let b = await startBackend({ windowed: true });
  try {
    let page = context.pages()[0] ?? (await context.newPage());
    await page.goto(b.url);
    await ready(page);
    // Both pages share one kept copy, last write winning: the window's page has restored (and
    // written back) its own layout before this page changes it.
    await expect.poll(() => (b.stderr().match(/page connected/g) ?? []).length, { timeout: 20_000 }).toBeGreaterThanOrEqual(2);
    await page.waitForTimeout(3000);
    // Theme, language, an experimental switch, the terminal panel, a split with a draft.
    await page.evaluate(() => {
      const s = (window as unknown as { __tarnwheel: { store: { getState(): Record<string, (...a: unknown[]) => void> } } }).__tarnwheel.store.getState();
      s.setTheme!('light');
      s.setLocale!('en');
      s.set!('groupChatBeta', true);
    });
    await page.locator('.new-task').click();
    const draft = page.locator('[data-testid="pane"].selected .draft-body');
    await draft.getByTestId('composer-input').fill('a draft that outlives the window');
    await expect(page.getByTestId('pane')).toHaveCount(2);
    await expect.poll(async () => ((await callFromPage(page, 'get_window_prefs')).ok as Record<string, string>)['pane-layout'] ?? '').toContain('outlives');
    const kept = (await callFromPage(page, 'get_window_prefs')).ok as Record<string, string>;
    expect(kept).toMatchObject({ theme: 'light', locale: 'en', 'group-chat-beta-enabled': '1', 'tour-completed': '1' });
    const firstToken = new URL(b.url).searchParams.get('token')!;

    const shot = path.join(SHOTS, 'window-after-restart.png');
    mkdirSync(SHOTS, { recursive: true });
    b = await restartBackend(b);
    // The real window: a fresh one is dark, so light shows that its page, on a new origin with
    // empty web storage, took the kept theme in.
    await expect.poll(() => displayBrightness(b.env.DISPLAY!, shot), { timeout: 20_000 }).toBeGreaterThan(150);
    // A second client on a new origin (empty web storage, as the window has) reads them all back.
    page = await context.newPage();
    await page.goto(b.url);
    await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
    await expect(page.getByTestId('tour')).toHaveCount(0);
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    await expect(page.locator('.new-task')).toContainText('New Task');
    await expect(page.getByTestId('pane')).toHaveCount(2);
    await expect(page.getByText('a draft that outlives the window')).toBeVisible();
    await expect(page.getByRole('button', { name: 'New Group Chat' })).toBeVisible();

    // Neither launch's secret is in a file under the run's folders (home, data, config, state,
    // runtime) that group or others could read.
    const secondToken = new URL(b.url).searchParams.get('token')!;
    for (const token of [firstToken, secondToken]) {
      const readable = filesHolding(b.root, token).filter((f) => (f.mode & 0o044) !== 0);
      expect(readable).toEqual([]);
    }
  } finally {
    await stopBackend(b);
  }
});

// The program's own texts in the page, without what the user or the agent wrote.
async function ownCjk(page: import('@playwright/test').Page): Promise<string[]> {
  return page.evaluate(() => {
    const skip = (el: Element | null) => !!el?.closest('[data-testid="composer-input"], .row-user, .row-assistant, .user-bubble, .markdown, option:not(:checked)');
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent ?? '';
      if (/[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/.test(text) && !skip(n.parentElement)) out.push(text.trim());
    }
    for (const el of Array.from(document.querySelectorAll<HTMLElement>('[title], [placeholder], [aria-label]'))) {
      for (const a of ['title', 'placeholder', 'aria-label']) {
        const v = el.getAttribute(a) ?? '';
        if (/[\u3400-\u9fff]/.test(v) && !skip(el)) out.push(`${a}=${v}`);
      }
    }
    return out;
  });
}

test('the English window: pickers by name, a provider failure and the voice page without the program’s Chinese', async ({ page, backend }) => {
  test.setTimeout(60_000);
  await ready(page);
  await page.evaluate(() => {
    const s = (window as unknown as { __tarnwheel: { store: { getState(): Record<string, (...a: unknown[]) => void> } } }).__tarnwheel.store.getState();
    s.setLocale!('en');
    s.set!('voiceBeta', true);
  });
  mkdirSync(SHOTS, { recursive: true });
  // A provider that refuses the key: the agent reports the failure and the turn ends in error.
  await useFakeClaude(page, backend, [
    [readUser, init, assistant([{ type: 'text', text: 'API Error: 401 {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}' }]), write({ type: 'result', subtype: 'success', is_error: true, result: 'API Error: 401 invalid x-api-key' })],
  ]);
  const dir = path.join(backend.root, 'projects', 'english');
  mkdirSync(dir, { recursive: true });
  await page.getByTestId('open-workspace').click();
  await page.getByTestId('path-prompt-input').fill(dir);
  await page.getByTestId('path-prompt-input').press('Enter');
  await page.locator('.new-task').click();
  const draft = page.locator('[data-testid="pane"].selected .draft-body');
  await draft.locator('label select').first().selectOption({ label: 'english' });
  // The pickers name the family and say what a permission mode does.
  await expect(draft.getByTestId('draft-family').locator('option:checked')).toHaveText('Claude Code');
  await expect(draft.getByTestId('draft-family').locator('option')).toContainText(['Claude Code', 'Codex CLI', 'OpenCode CLI', 'Kimi Code', 'Qoder CLI', 'Hermes', 'Pi', 'DeepSeek Harness']);
  await expect(draft.getByTestId('draft-permission').locator('option:checked')).toHaveText('Skip every permission check (bypassPermissions)');
  await draft.screenshot({ path: path.join(SHOTS, 'pickers-en.png') });
  const input = draft.getByTestId('composer-input');
  await input.fill('hello');
  await input.press('Enter');
  await expect(page.getByTestId('chat-view')).toBeVisible();
  await expect(page.getByTestId('chat-view')).toContainText('401', { timeout: 15_000 });
  await expect(page.getByTestId('setting-family').locator('option:checked')).toHaveText('Claude Code');
  await expect(page.getByTestId('setting-permission').locator('option:checked')).toHaveText('Skip every permission check (bypassPermissions)');
  await page.screenshot({ path: path.join(SHOTS, 'english-provider-failure.png') });
  expect(await ownCjk(page)).toEqual([]);

  // Voice: this build cannot install the recognition models; the page says so in English.
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-voice').click();
  const voice = page.getByTestId('settings-page-voice');
  await expect(voice.getByTestId('voice-unavailable')).toContainText('Voice mode is not available in this build');
  await expect(voice.getByTestId('voice-unavailable-whisper-base-int8')).toHaveText('Not installable in this build');
  await page.screenshot({ path: path.join(SHOTS, 'english-voice-refusal.png') });
  const left = await ownCjk(page);
  expect(left).toEqual([]);
});
