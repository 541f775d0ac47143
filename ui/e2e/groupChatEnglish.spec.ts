// A group chat in the English window against the real backend, its member on the fake
// stream-JSON `claude`, which exits in the middle of its turn: the member's reply reads the
// program's failure mark in English, with the reason in it (itself a text of the program's) and
// the CLI's last words as they stand, and the notice of the skipped member reads in English;
// the stored reply keeps the program's words as written, which the members read. Screenshot of
// the failed round.
import { test, expect, ready, callFromPage, openWorkspace, toEnglish } from './fixtures';
import { readUser, init, useFakeClaude } from './fakeClaude';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
// Han characters, CJK punctuation and full-width forms.
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

test('group chat in English: a member whose CLI exits mid-turn reads its failure in English', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  await ready(page);
  await toEnglish(page);
  await useFakeClaude(page, backend, [[readUser, init, { stderr: 'fatal: model overloaded' }, { exit: 1 }]]);
  const created = await callFromPage(page, 'create_group_member', { name: 'Anna', description: 'reviews', cliKind: 'claude', model: '', effort: '', providerId: '', permissionMode: 'default', avatarEmoji: '' });
  expect(created.err).toBeUndefined();
  await openWorkspace(page, path.join(backend.root, 'work', 'shop'));
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.getByRole('switch', { name: 'Group Chat', exact: true }).click();
  await page.locator('.nav-back').click();

  await page.getByTestId('new-group-chat').click();
  const dialog = page.getByTestId('gc-new-dialog');
  await dialog.getByTestId('gc-new-name').fill('Review');
  await dialog.getByTestId('gc-new-member').filter({ hasText: 'Anna' }).click();
  await dialog.getByTestId('gc-new-submit').click();
  const pane = page.getByTestId('group-chat-pane');
  const input = pane.getByTestId('composer-input');
  await input.fill('@An');
  await pane.getByTestId('palette-member').filter({ hasText: 'Anna' }).click();
  await input.pressSequentially('please review');
  await input.press('Enter');

  const reply = pane.getByTestId('gc-member').locator('.gc-bubble');
  await expect(reply).toHaveText("(this round's reply failed: Claude Code exited unexpectedly (exit code 1), so this turn was cut off fatal: model overloaded)", { timeout: 15_000 });
  await expect(pane.getByTestId('gc-system')).toHaveText('The reply of the member "Anna" failed this round and was skipped.');
  const lines = (await pane.evaluate((el) => (el as HTMLElement).innerText)).split('\n').filter((l) => CJK.test(l));
  expect(lines).toEqual([]);
  await page.screenshot({ path: path.join(shots, 'group-chat-failed-english.png') });

  // What is stored, and sent to the members with the next round, is the program's own words.
  const gid = Number(await page.getByTestId('group-row').filter({ hasText: 'Review' }).getAttribute('data-group-id'));
  const transcript = (await callFromPage(page, 'get_group_transcript', { groupId: gid })).ok as { authorKind: string; content: string }[];
  expect(transcript.map((m) => [m.authorKind, m.content])).toEqual([
    ['user', 'please review'],
    ['member', '(本轮回复失败：Claude Code 进程意外退出（退出码 1），本轮对话已中断\nfatal: model overloaded)'],
    ['system', '成员「Anna」本轮回复失败,已跳过。'],
  ]);
});
