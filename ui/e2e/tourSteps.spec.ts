// Every step of the tour, walked from its first to its last in the example workspace with a
// task open: the cut-out of each step with an anchor is drawn, non-empty, on the element the
// step speaks of (found by what that element is, not by the tour's own attribute), and a step
// without one shows a centred card. Screenshots of the steps that once pointed at nothing or
// at the wrong element go to test-results/screenshots.
import {callFromPage, expect, openWorkspace, ready, test} from './fixtures';

import type {Page} from '@playwright/test';
import {mkdirSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
const pane = '[data-testid="pane"].selected';

// Each step in order: its place on the card, and the element it speaks of (null: none).
const STEPS: Array<[string, string | null]> = [
  ['起步 · 1/5', null],
  ['起步 · 2/5', '[data-testid="open-workspace"]'],
  ['起步 · 3/5', '.new-task'],
  ['起步 · 4/5', `${pane} [data-testid="setting-family"]`],
  ['起步 · 5/5', `${pane} [data-testid="composer-input"]`],
  ['看代码 · 1/3', '[data-testid="files-sidebar"] .sb-scroll:has([data-testid="file-tree"])'],
  ['看代码 · 2/3', '[data-testid="file-view"]'],
  ['看代码 · 3/3', '[data-testid="file-editor"]'],
  ['进阶选项 · 1/4', `${pane} [data-testid="setting-model"]`],
  ['进阶选项 · 2/4', `${pane} [data-tour="effort-selector"] select`],
  ['进阶选项 · 3/4', `${pane} [data-testid="setting-permission"]`],
  ['进阶选项 · 4/4', '[data-testid="file-panel"] [data-testid="browser-new-tab"]'],
  ['Git · 1/2', '[data-testid="file-panel"] [data-testid="branch-menu"]'],
  ['Git · 2/2', '[data-testid="file-panel"] [data-testid="review-tab"]'],
  ['设置 · 1/7', '[data-testid="settings-tab-general"]'],
  ['设置 · 2/7', '[data-testid="settings-tab-modelProviders"]'],
  ['设置 · 3/7', '[data-testid="settings-tab-plugins"]'],
  ['设置 · 4/7', '[data-testid="settings-tab-skills"]'],
  ['设置 · 5/7', '[data-testid="settings-tab-mcpServers"]'],
  ['设置 · 6/7', '[data-testid="settings-tab-usage"]'],
  ['设置 · 7/7', null],
];

/**
 * The hole the tour cut (its outline less the 6 px around the anchor), or null when there is none.
 */
async function hole(page: Page) {
  const box = await page.locator('.tour-cutout').boundingBox().catch(() => null);
  return box && {x: box.x + 6, y: box.y + 6, width: box.width - 12, height: box.height - 12};
}

test('every tour step highlights the element it speaks of', async ({page}) => {
  test.setTimeout(90_000);
  mkdirSync(shots, {recursive: true});
  await ready(page);
  const example = (await callFromPage(page, 'get_example_workspace_path')).ok as string;
  await openWorkspace(page, example);
  const ws = ((await callFromPage(page, 'list_workspaces')).ok as {
               id: number;
               path: string
             }[]).find((w) => w.path === example)!;
  expect(await callFromPage(page, 'create_task', {
    workspaceId: ws.id,
    title: 'touring',
    model: 'sonnet',
    effort: 'high',
    permissionMode: 'default',
    cliKind: 'claude'
  })).toHaveProperty('ok');
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({hasText: 'touring'}).click();
  await expect(page.locator(pane).getByTestId('setting-model')).toBeVisible();

  await page.locator('[data-tour="tour-button"]').click();
  const tour = page.getByTestId('tour');
  for (const [i, [place, named]] of STEPS.entries()) {
    await expect(tour).toContainText(place);
    if (named === null) {
      await expect(page.locator('.tour-cutout')).toHaveCount(0);
      await expect(page.locator('.tour-dim')).toHaveCount(1);
    } else {
      const el = page.locator(named).first();
      await expect(el, `${place}: the element it speaks of`).toBeVisible();
      // The cut-out settles on its anchor once the step's panels have opened.
      await expect
          .poll(
              async () => {
                const h = await hole(page);
                const b = await el.boundingBox();
                if (!h || !b || h.width <= 0 || h.height <= 0)
                  return `no hole (${JSON.stringify(h)})`;
                const holds = h.x <= b.x + 1 && h.y <= b.y + 1 &&
                    h.x + h.width >= b.x + b.width - 1 && h.y + h.height >= b.y + b.height - 1;
                // On it, not around a larger thing that holds it: the hole is at most the element
                // and its label.
                const tight = h.width * h.height <= 4 * b.width * b.height + 2000;
                return holds && tight ? 'on it' :
                                        `hole ${JSON.stringify(h)} for ${JSON.stringify(b)}`;
              },
              {message: `${place}: the cut-out lies on ${named}`})
          .toBe('on it');
    }
    if (['进阶选项 · 4/4', 'Git · 1/2', 'Git · 2/2'].includes(place))
      await page.screenshot({path: path.join(shots, `tour-step-${i + 1}.png`)});
    await tour.locator('.tour-buttons .btn-primary').click();
  }
  await expect(tour).toHaveCount(0);
});
