// Room for panes and their pop-ups through the running program: with the file panel open,
// four panes and a group chat at 1920x1080 share the width, each wide enough for its header
// and pickers; a fifth is refused with a message that says why, in either language; at
// 1280x800 the Model picker at a pane's foot opens upwards, wholly inside the window and on
// top of everything. Screenshots go to test-results/screenshots.
import {callFromPage, expect, openWorkspace, ready, test} from './fixtures';

import type {Page} from '@playwright/test';
import {mkdirSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
// The least width a pane is given (services/panes.ts).
const PANE_MIN_WIDTH = 248;

/** Each pane's width, and the controls in it that are cut off, hidden or squeezed to nothing. */
async function paneRoom(page: Page):
    Promise<Array<{kind: string; width: number; pickers: number; cut: string[]}>> {
  return page.evaluate(
      () => Array.from(document.querySelectorAll<HTMLElement>('[data-testid="pane"]')).map((pane) => {
        const p = pane.getBoundingClientRect();
        const cut: string[] = [];
        const controls = Array.from(pane.querySelectorAll<HTMLElement>(
            '.pane-header button, .pane-header .view-toggle, select, .model-picker-button, [data-testid="gc-target"], [data-testid="send"]'));
        for (const el of controls) {
          const r = el.getBoundingClientRect();
          const name = `${el.tagName} ${
              el.getAttribute('data-testid') ?? el.getAttribute('aria-label') ??
              el.textContent?.trim().slice(0, 20)}`;
          if (r.width < 16 || r.height < 8)
            cut.push(`${name}: ${r.width}x${r.height}`);
          else if (
              r.left < p.left - 0.5 || r.right > p.right + 0.5 || r.top < p.top - 0.5 ||
              r.bottom > p.bottom + 0.5)
            cut.push(`${name}: ${r.left}-${r.right} in ${p.left}-${p.right}`);
        }
        const pickers =
            pane.querySelectorAll('select, .model-picker-button, [data-testid="gc-target"]').length;
        return {kind: pane.dataset.kind ?? '', width: p.width, pickers, cut};
      }),
  );
}

async function language(page: Page, lang: 'zh'|'en'): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('language-select').selectOption(lang);
  await page.locator('.nav-back').click();
}

test(
    'four panes and a group chat at 1920x1080 beside the file panel share the width; a fifth is refused and says why',
    async ({page, backend}) => {
      mkdirSync(shots, {recursive: true});
      await page.setViewportSize({width: 1920, height: 1080});
      await ready(page);
      const r = await callFromPage(page, 'create_group_member', {
        name: 'Anna',
        description: 'Anna 的人设',
        cliKind: 'claude',
        model: '',
        effort: '',
        providerId: '',
        permissionMode: 'default',
        avatarEmoji: ''
      });
      expect(r).toHaveProperty('ok');
      await openWorkspace(page, path.join(backend.root, 'work', 'shop'));
      await page.getByTestId('settings-button').click();
      await page.getByTestId('settings-tab-general').click();
      await page.getByRole('switch', {name: '群聊', exact: true}).click();
      await page.getByTestId('settings-nav').getByText('返回工作区').click();
      await page.getByTestId('file-panel-toggle').click();
      await expect
          .poll(async () => (await page.getByTestId('file-panel').boundingBox())?.width ?? 0)
          .toBeGreaterThan(300);

      for (let i = 0; i < 3; i++) await page.locator('.new-task').click();
      await expect(page.getByTestId('pane')).toHaveCount(4);
      await page.getByTestId('new-group-chat').click();
      const dialog = page.getByTestId('gc-new-dialog');
      await dialog.getByTestId('gc-new-name').fill('评审群');
      await dialog.getByTestId('gc-new-member').filter({hasText: 'Anna'}).click();
      await dialog.getByTestId('gc-new-submit').click();
      await expect(page.getByTestId('group-chat-pane')).toBeVisible();

      const panes = await paneRoom(page);
      expect(panes.map((p) => p.kind).sort()).toEqual(['draft', 'draft', 'draft', 'groupChat']);
      for (const p of panes) {
        expect(p.width).toBeGreaterThanOrEqual(PANE_MIN_WIDTH);
        expect(p.pickers).toBeGreaterThan(0);
        expect(p.cut).toEqual([]);
      }
      // Shared alike: the first pane keeps no more than the newest.
      const widths = panes.map((p) => p.width);
      expect(Math.max(...widths) - Math.min(...widths)).toBeLessThanOrEqual(8);
      await page.screenshot({path: path.join(shots, 'panes-four-and-group-1920.png')});

      // A fifth would be narrower than that: refused, from the sidebar and from a pane's header.
      await page.locator('.new-task').click();
      const refusal = page.getByTestId('toast').filter({hasText: '这里放不下新的分栏'});
      await expect(refusal.first()).toBeVisible();
      await expect(refusal.first()).toContainText(`${PANE_MIN_WIDTH}×`);
      await page.getByTestId('pane').first().getByRole('button', {name: '左右切分'}).click();
      await expect(page.getByTestId('pane')).toHaveCount(4);
      expect((await paneRoom(page)).map((p) => p.width)).toEqual(widths);
    });

test(
    'at 1280x800 the Model picker at a pane’s foot opens upwards inside the window; a split with no room says so in English',
    async ({page, backend}) => {
      mkdirSync(shots, {recursive: true});
      await ready(page);
      await openWorkspace(page, path.join(backend.root, 'work', 'shop'));
      await language(page, 'en');
      const draft = page.locator('[data-testid="pane"].selected');
      await draft.getByTestId('draft-family').selectOption('codex');
      const button = draft.getByTestId('draft-codex-model');
      const b = (await button.boundingBox())!;
      // The draft's pickers sit at the pane's foot: less room below than the panel needs.
      expect(800 - (b.y + b.height)).toBeLessThan(200);
      await button.click();
      const panel = page.getByTestId('draft-codex-model-panel');
      await expect(panel).toBeVisible();
      await expect(panel).toHaveAttribute('data-side', 'above');
      const p = (await panel.boundingBox())!;
      expect(p.x).toBeGreaterThanOrEqual(0);
      expect(p.y).toBeGreaterThanOrEqual(0);
      expect(p.x + p.width).toBeLessThanOrEqual(1280);
      expect(p.y + p.height).toBeLessThanOrEqual(b.y);
      // Nothing cuts or covers it: its corners are its own.
      const own = await panel.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const corners: Array<[number, number]> = [
          [r.left + 3, r.top + 3], [r.right - 3, r.top + 3], [r.left + 3, r.bottom - 3],
          [r.right - 3, r.bottom - 3]
        ];
        return corners.map(([x, y]) => el.contains(document.elementFromPoint(x, y)));
      });
      expect(own).toEqual([true, true, true, true]);
      await page.screenshot({path: path.join(shots, 'model-picker-foot-1280.png')});
      // Its search field has the keys, and Escape closes it.
      await expect(panel.getByTestId('draft-codex-model-search')).toBeFocused();
      await page.keyboard.press('Escape');
      await expect(panel).toHaveCount(0);

      // Beside the file panel two panes fit; a third is refused, in the window's language.
      await page.getByTestId('file-panel-toggle').click();
      await expect
          .poll(async () => (await page.getByTestId('file-panel').boundingBox())?.width ?? 0)
          .toBeGreaterThan(300);
      await page.locator('.new-task').click();
      await expect(page.getByTestId('pane')).toHaveCount(2);
      for (const pane of await paneRoom(page)) {
        expect(pane.width).toBeGreaterThanOrEqual(PANE_MIN_WIDTH);
        expect(pane.cut).toEqual([]);
      }
      await page.locator('.new-task').click();
      await expect(
          page.getByTestId('toast').filter({hasText: 'No room for another pane here'}).first())
          .toBeVisible();
      await expect(page.getByTestId('pane')).toHaveCount(2);
    });
