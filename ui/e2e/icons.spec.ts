// Icons come from the bundled icon set as SVG, never from a font the machine may lack: with a task
// open (sidebar, title bar, pane header, settings bar, composer) every icon button draws an SVG,
// and no text on screen leans on symbol or emoji characters.
import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import path from 'node:path';

// Arrows, technical and miscellaneous symbols, dingbats, geometric shapes, emoji: the ranges whose
// glyphs ordinary text fonts often lack.
const SYMBOLS = /[\u2190-\u21FF\u2300-\u23FF\u25A0-\u25FF\u2600-\u27BF\u2B00-\u2BFF\u{1F000}-\u{1FFFF}]/u;

test('every icon of the frame is an SVG of the bundled set', async ({ page, backend }) => {
  await ready(page);
  await openWorkspace(page, path.join(backend.root, 'projects', 'icons'));
  const ws = (await callFromPage(page, 'list_workspaces')).ok as Array<{ id: number; name: string }>;
  const r = await callFromPage(page, 'create_task', {
    workspaceId: ws.find((w) => w.name === 'icons')!.id,
    title: 'Icons',
    model: 'opus',
    effort: 'max',
    permissionMode: 'default',
    cliKind: 'claude',
    providerId: null,
    providerModel: null,
  });
  expect(r.err).toBeUndefined();
  await page.reload();
  await ready(page);
  await page.getByTestId('sidebar').locator('[data-task-id]').first().click();
  await expect(page.getByTestId('chat-view')).toBeVisible();

  const report = await page.evaluate((symbols) => {
    const re = new RegExp(symbols, 'u');
    const bare = Array.from(document.querySelectorAll<HTMLElement>('button.icon-btn, .chip-x'))
      .filter((b) => !b.querySelector('svg'))
      .map((b) => b.getAttribute('aria-label') ?? b.outerHTML.slice(0, 80));
    const texts: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent ?? '';
      if (re.test(text)) texts.push(text.trim().slice(0, 60));
    }
    return { icons: document.querySelectorAll('svg.icon').length, bare, texts };
  }, SYMBOLS.source);
  expect(report.bare).toEqual([]);
  expect(report.texts).toEqual([]);
  expect(report.icons).toBeGreaterThan(15);
});
