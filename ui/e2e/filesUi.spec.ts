// The workspace files front end against the real backend: the file tree's context menu (rename,
// new file, trash, copy and paste), following changes made on disk, names with markup and line
// breaks shown as text; the files palette (Ctrl+P); the / and @ pickers of the message box; the
// deep search dialog opening a task at the message it found. Screenshots go to
// test-results/screenshots. Most tests run the backend headless, where the clipboard's file
// lists are refused (they need the GTK window), so copy and paste there show that refusal; the
// last test runs the program with its window on a private Xvfb display and pastes for real.
import { test, expect, ready, openWorkspace, callFromPage } from './fixtures';
import { SESSION, readUser, init, assistant, result, useFakeClaude } from './fakeClaude';
import type { Page } from '@playwright/test';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
const HTML_NAME = '<img src=x onerror=alert(1)>.txt';
const NEWLINE_NAME = 'line\nbreak.txt';

/** Picks the workspace in the selected draft, which makes it the window's active workspace. */
async function activate(page: Page, name: string) {
  await page.getByTestId('pane').first().getByLabel('选择工作区').selectOption({ label: name });
}

/** Opens the row's context menu and runs the item (by its label's start: some carry a shortcut). */
async function menu(page: Page, row: ReturnType<Page['locator']>, item: string) {
  await row.click({ button: 'right' });
  await page.getByTestId('context-menu').getByRole('menuitem', { name: new RegExp(`^${item}( |$)`) }).click();
}

async function answer(page: Page, text: string) {
  const input = page.getByTestId('path-prompt-input');
  await input.fill(text);
  await input.press('Enter');
}

test('file tree: rename, new file, names as text, changes on disk, trash, and copy and paste', async ({ page, backend }) => {
  test.setTimeout(90_000);
  await ready(page);
  const ws = path.join(backend.root, 'projects', 'tree-ws');
  mkdirSync(path.join(ws, 'src'), { recursive: true });
  mkdirSync(path.join(ws, 'docs'), { recursive: true });
  writeFileSync(path.join(ws, 'src', 'main.rs'), 'fn main() {}\n');
  writeFileSync(path.join(ws, 'docs', 'notes.md'), '# notes\n');
  writeFileSync(path.join(ws, HTML_NAME), 'x');
  writeFileSync(path.join(ws, NEWLINE_NAME), 'y');
  await openWorkspace(page, ws);
  await activate(page, 'tree-ws');
  await page.getByTestId('workspace-row').filter({ hasText: 'tree-ws' }).getByTitle('查看文件').click();
  const tree = page.getByTestId('file-tree');
  const row = (rel: string) => tree.locator(`[data-testid="file-tree-row"][data-path="${rel.replace(/["\\]/g, '\\$&').replace(/\n/g, '\\a ')}"]`);

  // Markup and line breaks in names are text.
  await expect(row(HTML_NAME)).toHaveText(HTML_NAME);
  await expect(tree.locator('img')).toHaveCount(0);
  await expect(row(NEWLINE_NAME)).toHaveText('line⏎break.txt');

  // Rename from the menu.
  await row('docs').click();
  await menu(page, row('docs/notes.md'), '重命名');
  await expect(page.getByTestId('path-prompt-input')).toHaveValue('notes.md');
  await answer(page, 'renamed.md');
  await expect(row('docs/renamed.md')).toBeVisible();
  await expect(row('docs/notes.md')).toHaveCount(0);
  expect(existsSync(path.join(ws, 'docs', 'renamed.md'))).toBe(true);

  // A name with a slash is refused in the page; a good one lands in the folder the menu was opened on.
  await menu(page, row('docs'), '新建文件');
  await answer(page, 'a/b');
  await expect(page.getByTestId('toast').filter({ hasText: '名称不能包含 / 或 \\' })).toBeVisible();
  expect(existsSync(path.join(ws, 'docs', 'a'))).toBe(false);
  await menu(page, row('docs'), '新建文件');
  await answer(page, 'fresh.txt');
  await expect(row('docs/fresh.txt')).toBeVisible();

  // A file made by another program appears in an expanded folder (through files/changed).
  await row('src').click();
  await expect(row('src/main.rs')).toBeVisible();
  writeFileSync(path.join(ws, 'src', 'outside.rs'), '// from outside\n');
  await expect(row('src/outside.rs')).toBeVisible({ timeout: 20_000 });

  // Copy: in headless mode the clipboard refuses, and the menu offers no paste.
  await menu(page, row('src/main.rs'), '复制');
  await expect(page.getByTestId('toast').filter({ hasText: 'headless mode has none' }).first()).toBeVisible();
  await row('src/main.rs').click({ button: 'right' });
  await expect(page.getByTestId('context-menu').getByRole('menuitem', { name: '重命名' })).toBeVisible();
  await expect(page.getByTestId('context-menu').getByRole('menuitem', { name: /^粘贴/ })).toHaveCount(0);
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('context-menu')).toHaveCount(0);
  // Ctrl+V with one entry selected asks paste_files_into for the entry's folder, and shows the refusal.
  await row('src/main.rs').click();
  await tree.press('Control+v');
  await expect(page.getByTestId('toast').filter({ hasText: 'headless mode has none' })).toHaveCount(2, { timeout: 10_000 });
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'files-tree-rename-paste.png') });

  // A drag over the tree selects every row it touches; the menu on a selected row then acts on all.
  const from = (await row('docs/renamed.md').boundingBox())!;
  const to = (await row('src/main.rs').boundingBox())!;
  await page.mouse.move(from.x + 30, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + 34, from.y + from.height / 2 + 10, { steps: 2 });
  await page.mouse.move(to.x + 40, to.y + to.height / 2, { steps: 5 });
  await page.mouse.up();
  await expect(tree.locator('[aria-selected="true"]')).toHaveCount(3);
  await row('src').click({ button: 'right' });
  await expect(page.getByTestId('context-menu').getByRole('menuitem')).toHaveText(['复制', '剪切', '删除']);
  await page.keyboard.press('Escape');

  // Delete moves the selection to the trash.
  await row('docs/fresh.txt').click();
  await tree.press('Delete');
  await expect(row('docs/fresh.txt')).toHaveCount(0);
  expect(existsSync(path.join(ws, 'docs', 'fresh.txt'))).toBe(false);
  expect(readdirSync(path.join(backend.env.XDG_DATA_HOME!, 'Trash', 'files'))).toContain('fresh.txt');
});

test('file tree: the refresh button rescans the file list the palette shows', async ({ page, backend }) => {
  const sent: string[] = [];
  page.on('websocket', (w) => w.on('framesent', (f) => sent.push(String(f.payload))));
  await page.reload();
  await ready(page);
  const ws = path.join(backend.root, 'projects', 'refresh-ws');
  mkdirSync(path.join(ws, 'src'), { recursive: true });
  writeFileSync(path.join(ws, 'src', 'lib.rs'), '');
  await openWorkspace(page, ws);
  await activate(page, 'refresh-ws');
  const wsId = ((await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[]).find((w) => w.path === ws)!.id;
  await page.getByTestId('workspace-row').filter({ hasText: 'refresh-ws' }).getByTitle('查看文件').click();
  await expect(page.getByTestId('file-tree').locator('[data-testid="file-tree-row"][data-path="src"]')).toBeVisible();
  await page.getByTestId('file-tree').getByRole('button', { name: '刷新文件树' }).click();
  const refreshes = () =>
    sent.map((s) => JSON.parse(s) as { cmd?: string; args?: Record<string, unknown> }).filter((m) => m.cmd === 'refresh_files').map((m) => m.args);
  await expect.poll(refreshes).toEqual([{ workspaceId: wsId, worktreePath: null }]);
  await page.getByTestId('pane-area').click({ position: { x: 400, y: 200 } });
  await page.keyboard.press('Control+p');
  await page.getByTestId('files-palette-input').fill('lib');
  await expect(page.getByTestId('files-palette').getByTestId('files-palette-row')).toHaveText([/lib\.rs/], { timeout: 15_000 });
});

test('files palette: Ctrl+P ranks the workspace files and opens the chosen one', async ({ page, backend }) => {
  await ready(page);
  const ws = path.join(backend.root, 'projects', 'palette-ws');
  mkdirSync(path.join(ws, 'src'), { recursive: true });
  mkdirSync(path.join(ws, 'readme-tools'), { recursive: true });
  mkdirSync(path.join(ws, 'node_modules', 'dep'), { recursive: true });
  writeFileSync(path.join(ws, 'README.md'), '# palette\n');
  writeFileSync(path.join(ws, 'src', 'readme.rs'), 'fn readme() {}\n');
  writeFileSync(path.join(ws, 'readme-tools', 'x.rs'), '');
  writeFileSync(path.join(ws, 'src', 'my_readme.txt'), '');
  writeFileSync(path.join(ws, 'node_modules', 'dep', 'readme.md'), '');
  await openWorkspace(page, ws);
  await activate(page, 'palette-ws');
  await page.getByTestId('pane-area').click({ position: { x: 400, y: 200 } });
  await page.keyboard.press('Control+p');
  const palette = page.getByTestId('files-palette');
  await expect(palette).toBeVisible();
  await page.getByTestId('files-palette-input').fill('readme');
  // Names starting with the query first (by path), then a path starting with it, then the rest;
  // node_modules is never walked.
  await expect(palette.getByTestId('files-palette-row')).toHaveText([/README\.md/, /readme\.rs/, /x\.rs/, /my_readme\.txt/], { timeout: 15_000 });
  await page.screenshot({ path: path.join(shots, 'files-palette.png') });
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await expect(palette).toHaveCount(0);
  await expect(page.getByTestId('file-editor')).toHaveValue('fn readme() {}\n');
});

test('message box: the / picker lists the palette with badges, the @ picker ranks files', async ({ page, backend }) => {
  await ready(page);
  const home = backend.env.HOME!;
  mkdirSync(path.join(home, '.claude', 'commands'), { recursive: true });
  writeFileSync(path.join(home, '.claude', 'commands', 'review-pr.md'), '---\ndescription: Review the open pull request\n---\nReview $ARGUMENTS\n');
  mkdirSync(path.join(home, '.claude', 'skills', 'release-notes'), { recursive: true });
  writeFileSync(path.join(home, '.claude', 'skills', 'release-notes', 'SKILL.md'), '---\nname: release-notes\ndescription: Write the release notes\n---\nbody\n');
  const ws = path.join(backend.root, 'projects', 'picker-ws');
  mkdirSync(path.join(ws, 'src'), { recursive: true });
  writeFileSync(path.join(ws, 'src', 'main.ts'), '');
  writeFileSync(path.join(ws, 'main'), '');
  writeFileSync(path.join(ws, 'domain.ts'), '');
  writeFileSync(path.join(ws, HTML_NAME), '');
  await openWorkspace(page, ws);
  await activate(page, 'picker-ws');
  const draft = page.getByTestId('pane').first();
  const input = draft.getByTestId('composer-input');

  await input.fill('/re');
  const picker = draft.getByTestId('palette');
  await expect(picker).toHaveAttribute('data-mode', 'cmd');
  const review = picker.getByTestId('palette-cmd').filter({ hasText: '/review-pr' });
  await expect(review).toContainText('Review the open pull request');
  await expect(review.locator('.palette-badge')).toHaveText(['user', 'command']);
  // A built-in shows its argument hint.
  const builtin = picker.getByTestId('palette-cmd').filter({ hasText: /^\/review\[PR\]/ });
  await expect(builtin.locator('.palette-badge')).toHaveText(['builtin', 'command']);
  const skill = picker.getByTestId('palette-cmd').filter({ hasText: '/release-notes' });
  await expect(skill.locator('.palette-badge')).toHaveText(['user', 'skill']);
  await page.screenshot({ path: path.join(shots, 'composer-slash-picker.png') });
  await input.fill('/zzzz');
  await expect(picker).toContainText('没有匹配的命令');
  await input.fill('/review-');
  await input.press('Enter');
  await expect(draft.locator('.chip-cmd')).toHaveText(/\/review-pr/);

  // @: name equal, then name starting with the query, then the rest; names stay text.
  const last = draft.getByTestId('composer-input');
  await last.fill('see @main');
  await expect(picker).toHaveAttribute('data-mode', 'file');
  await expect(picker.getByTestId('palette-file')).toHaveText([/^main/, /^main\.ts/, /^domain\.ts/], { timeout: 15_000 });
  await page.screenshot({ path: path.join(shots, 'composer-at-picker.png') });
  await last.fill('see @onerror');
  await expect(picker.getByTestId('palette-file')).toHaveText([new RegExp(`^${HTML_NAME.replace(/[.()[\]]/g, '\\$&')}`)]);
  await expect(picker.locator('img')).toHaveCount(0);
  await last.press('Enter');
  await expect(draft.locator('.chip-file')).toHaveText(new RegExp(`@${HTML_NAME.replace(/[.()[\]]/g, '\\$&')}`));
});

test('deep search finds a message and opens the task there', async ({ page, backend }) => {
  test.setTimeout(90_000);
  await ready(page);
  await useFakeClaude(page, backend, [[readUser, init, assistant([{ type: 'text', text: 'Ready.' }]), result]]);
  const ws = path.join(backend.root, 'projects', 'search-ws');
  await openWorkspace(page, ws);
  await page.locator('.new-task').click();
  const draftPane = page.locator('[data-testid="pane"].selected .draft-body');
  await draftPane.locator('label select').first().selectOption({ label: 'search-ws' });
  await draftPane.getByTestId('composer-input').fill('start');
  await draftPane.getByTestId('composer-input').press('Enter');
  const chat = page.getByTestId('chat-view');
  await expect(chat.getByTestId('row-assistant').first()).toContainText('Ready.');
  await expect(chat.getByTestId('send')).toBeVisible();

  // What Claude Code would have kept: forty messages, one of them far up mentions the zebrafish.
  const dir = path.join(backend.env.HOME!, '.claude', 'projects', ws.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const lines: unknown[] = [];
  for (let i = 0; i < 20; i++) {
    lines.push({ type: 'user', sessionId: SESSION, message: { role: 'user', content: `question number ${i}` } });
    const text = i === 3 ? 'The zebrafish tank needs a heater and a filter.' : `answer number ${i} `.repeat(8);
    lines.push({ type: 'assistant', sessionId: SESSION, message: { role: 'assistant', content: [{ type: 'text', text }] } });
  }
  writeFileSync(path.join(dir, `${SESSION}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');

  await page.getByTestId('pane-area').click({ position: { x: 400, y: 100 } });
  await page.keyboard.press('Control+Shift+F');
  const dialog = page.getByTestId('deep-search');
  await expect(dialog).toContainText('输入关键词');
  await page.getByTestId('deep-search-input').fill('ZEBRAFISH heater');
  await expect(dialog.getByTestId('deep-search-task')).toHaveCount(1, { timeout: 15_000 });
  const snippet = dialog.getByTestId('deep-search-snippet');
  await expect(snippet).toHaveCount(1);
  await expect(snippet).toContainText('zebrafish tank needs a heater');
  await page.screenshot({ path: path.join(shots, 'deep-search-dialog.png') });
  // Down to the snippet row, Enter: the task opens at that message.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await expect(dialog).toHaveCount(0);
  const jumped = page.locator('[data-jumped="true"]');
  await expect(jumped).toContainText('zebrafish tank', { timeout: 15_000 });
  await expect(jumped).toBeInViewport();
  await page.screenshot({ path: path.join(shots, 'deep-search-jumped.png') });
  expect((await callFromPage(page, 'deep_search', { query: '   ', includeArchived: false })).ok).toMatchObject({ hits: [] });
});

test.describe('with the window', () => {
  // The clipboard's file lists live in the GTK window: the program runs with it on a private
  // Xvfb display, and this page is a second client of that program.
  test.use({ backendOptions: { windowed: true } });

  test('file tree: copy and cut, then paste, through the window clipboard', async ({ page, backend }) => {
    test.setTimeout(90_000);
    await ready(page);
    const ws = path.join(backend.root, 'projects', 'paste-ws');
    mkdirSync(path.join(ws, 'src'), { recursive: true });
    mkdirSync(path.join(ws, 'docs'), { recursive: true });
    writeFileSync(path.join(ws, 'src', 'main.rs'), 'fn main() {}\n');
    writeFileSync(path.join(ws, 'docs', 'notes.md'), '# notes\n');
    // With a window the sidebar's button asks through the native folder dialog; open it directly.
    expect((await callFromPage(page, 'open_workspace', { path: ws })).err).toBeUndefined();
    await page.reload();
    await ready(page);
    await expect(page.getByTestId('workspace-row').filter({ hasText: 'paste-ws' })).toBeVisible();
    await activate(page, 'paste-ws');
    await page.getByTestId('workspace-row').filter({ hasText: 'paste-ws' }).getByTitle('查看文件').click();
    const tree = page.getByTestId('file-tree');
    const row = (rel: string) => tree.locator(`[data-testid="file-tree-row"][data-path="${rel}"]`);
    const pasteItem = () => page.getByTestId('context-menu').getByRole('menuitem', { name: /^粘贴/ });

    // Copy a file, paste it into another folder, then into its own folder (a " - 副本" name).
    await row('src').click();
    await menu(page, row('src/main.rs'), '复制');
    await row('docs').click({ button: 'right' });
    await expect(pasteItem()).toBeVisible({ timeout: 10_000 });
    await pasteItem().click();
    await expect.poll(() => existsSync(path.join(ws, 'docs', 'main.rs')), { timeout: 20_000 }).toBe(true);
    if ((await row('docs').getAttribute('aria-expanded')) !== 'true') await row('docs').click();
    await expect(row('docs/main.rs')).toBeVisible({ timeout: 20_000 });
    await menu(page, row('src'), '粘贴');
    await expect(row('src/main - 副本.rs')).toBeVisible({ timeout: 20_000 });
    expect(readdirSync(path.join(ws, 'src')).sort()).toEqual(['main - 副本.rs', 'main.rs']);

    // Cut moves: the file leaves its folder.
    await menu(page, row('docs/notes.md'), '剪切');
    await menu(page, row('src'), '粘贴');
    await expect(row('src/notes.md')).toBeVisible({ timeout: 20_000 });
    expect(existsSync(path.join(ws, 'docs', 'notes.md'))).toBe(false);
    await expect(row('docs/notes.md')).toHaveCount(0, { timeout: 20_000 });
    expect(readdirSync(path.join(ws, 'docs'))).toEqual(['main.rs']);
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'files-tree-paste-window.png') });
  });
});
