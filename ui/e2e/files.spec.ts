// Editor tabs against the real backend: a file opened from the files view's tree, edited and
// saved with Ctrl+S, then changed by another program and reloaded in the open tab. Images open
// as images, and a Markdown file starts in its preview. Screenshots go to test-results/screenshots.
import { test, expect, ready, openWorkspace } from './fixtures';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

// A 2x2 red PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
);

test('open from the tree, edit, save, and see an outside change reloaded', async ({ page, backend }) => {
  await ready(page);
  const ws = path.join(backend.root, 'projects', 'editme');
  mkdirSync(path.join(ws, 'src'), { recursive: true });
  mkdirSync(path.join(ws, 'target'), { recursive: true });
  writeFileSync(path.join(ws, 'src', 'main.rs'), 'fn main() {\n    println!("one");\n}\n');
  writeFileSync(path.join(ws, 'README.md'), '# Edit me\n\nA *small* project.\n');
  writeFileSync(path.join(ws, '.gitignore'), 'target/\n');
  writeFileSync(path.join(ws, 'logo.png'), PNG);
  await openWorkspace(page, ws);

  await page.getByTestId('workspace-row').filter({ hasText: 'editme' }).getByTitle('查看文件').click();
  const tree = page.getByTestId('file-tree');
  await expect(tree.locator('[data-path="target"]')).toHaveClass(/ignored/);
  await tree.locator('[data-path="src"]').click();
  await tree.locator('[data-path="src/main.rs"]').click();

  const editor = page.getByTestId('file-editor');
  await expect(editor).toHaveValue('fn main() {\n    println!("one");\n}\n');
  await expect(editor).toHaveAttribute('data-language', 'rust');
  await editor.press('ControlOrMeta+End');
  await editor.pressSequentially('// saved from the editor\n');
  await expect(page.getByTestId('file-dirty')).toBeVisible();
  await editor.press('Control+s');
  await expect(page.getByTestId('file-dirty')).toHaveCount(0);
  expect(readFileSync(path.join(ws, 'src', 'main.rs'), 'utf8')).toBe('fn main() {\n    println!("one");\n}\n// saved from the editor\n');

  // Another program rewrites the file; the open tab (without edits) follows it.
  writeFileSync(path.join(ws, 'src', 'main.rs'), 'fn main() {\n    println!("changed outside");\n}\n');
  await expect(editor).toHaveValue('fn main() {\n    println!("changed outside");\n}\n', { timeout: 10_000 });
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'files-editor-reloaded.png') });

  // With unsaved edits, an outside change waits as a conflict instead of replacing them.
  await editor.press('ControlOrMeta+End');
  await editor.pressSequentially('// mine');
  writeFileSync(path.join(ws, 'src', 'main.rs'), 'theirs\n');
  await expect(page.getByTestId('file-conflict')).toBeVisible({ timeout: 10_000 });
  await expect(editor).toHaveValue(/\/\/ mine$/);

  // Other kinds: an image tab and a Markdown preview.
  await tree.locator('[data-path="logo.png"]').click();
  await expect(page.getByTestId('file-image')).toHaveAttribute('src', /^data:image\/png;base64,/);
  await tree.locator('[data-path="README.md"]').click();
  await expect(page.getByTestId('file-preview')).toContainText('Edit me');
  await expect(page.getByTestId('file-tab')).toHaveCount(3);
  await page.screenshot({ path: path.join(shots, 'files-tabs.png') });
});
