// A group chat against the real backend with members on the fake stream-JSON `claude`: a chat
// is created in the new-group dialog, a message names two members with "@" chips in the task
// composer, the queue line shows the second while the first answers, the replies stream in, a
// tall reply offers a way back to its start, a hanging member named through the send target
// is stopped, and the manage dialog saves the settings. Screenshot of the relayed round.
import { test, expect, ready, callFromPage, openWorkspace } from './fixtures';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');
const fakeClaude = path.resolve(here, '../../tests/fakes/claude/claude');

const dir = mkdtempSync(path.join(tmpdir(), 'tw-gc-'));
const write = (o: unknown) => ({ write: o });
const say = (text: string) => write({ type: 'assistant', message: { content: [{ type: 'text', text }] }, parent_tool_use_id: null });
const result = write({ type: 'result', subtype: 'success', is_error: false });
const init = (id: string) => write({ type: 'system', subtype: 'init', session_id: id });
writeFileSync(
  path.join(dir, 'scenario.json'),
  JSON.stringify({
    runs: [
      [{ read: 'user' }, init('sa'), { sleep_ms: 1500 }, say(['我看完了，交给 @Bob 处理。', ...Array.from({ length: 40 }, (_, i) => `第 ${i + 1} 条意见`)].join('\n')), result],
      [{ read: 'user' }, init('sb'), say('收到，已处理。'), result],
      [{ read: 'user' }, init('sc'), say('让我想想'), { hang: true }],
    ],
  }),
);
mkdirSync(path.join(dir, 'log'), { recursive: true });
test.use({ backendOptions: { env: { FAKE_CLAUDE_SCENARIO: path.join(dir, 'scenario.json'), FAKE_CLAUDE_LOG: path.join(dir, 'log') } } });

test('group chat: create, @ chips, queue line, live replies, stop a member, manage dialog', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  await ready(page);
  expect(await callFromPage(page, 'set_cli_path', { kind: 'claude', value: fakeClaude })).toHaveProperty('ok');
  const members: Record<string, string> = {};
  for (const name of ['Anna', 'Bob', 'Cy']) {
    const r = await callFromPage(page, 'create_group_member', { name, description: `${name} 的人设`, cliKind: 'claude', model: '', effort: '', providerId: '', permissionMode: 'default', avatarEmoji: '' });
    members[name] = (r.ok as { id: string }).id;
  }
  mkdirSync(path.join(backend.root, 'work', 'shop'), { recursive: true });
  writeFileSync(path.join(backend.root, 'work', 'shop', 'review-notes.md'), '# notes\n');
  await openWorkspace(page, path.join(backend.root, 'work', 'shop'));
  await expect(page.getByTestId('new-group-chat')).toHaveCount(0);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.getByRole('switch', { name: '群聊', exact: true }).click();
  await page.getByTestId('settings-nav').getByText('返回工作区').click();

  // New group.
  await page.getByTestId('new-group-chat').click();
  const dialog = page.getByTestId('gc-new-dialog');
  await dialog.getByTestId('gc-new-name').fill('评审群');
  await expect(dialog.getByTestId('gc-new-submit')).toBeDisabled();
  await expect(dialog).toContainText('至少选择一名成员');
  for (const name of ['Anna', 'Bob', 'Cy']) await dialog.getByTestId('gc-new-member').filter({ hasText: name }).click();
  await dialog.getByTestId('gc-new-submit').click();
  await expect(page.getByTestId('toast').filter({ hasText: '群聊「评审群」已创建' })).toBeVisible();
  const pane = page.getByTestId('group-chat-pane');
  await expect(pane).toBeVisible();
  await expect(page.getByTestId('group-row').filter({ hasText: '评审群' })).toBeVisible();
  await expect(page.getByTestId('group-row').filter({ hasText: '评审群' }).getByTestId('group-age')).toHaveText(/秒前|分钟前/);
  await expect(pane.getByTestId('gc-target')).toHaveText('群里还没有成员发言，先 @ 一名成员');

  // The chat is found by the title search with the match marked, and sits in today's bucket
  // of the timeline.
  const sidebar = page.getByTestId('sidebar');
  await sidebar.getByRole('textbox', { name: '搜索任务 (Ctrl+K)' }).fill('评审');
  await expect(page.getByTestId('search-results').getByTestId('group-row').locator('mark')).toHaveText('评审');
  await sidebar.getByRole('textbox', { name: '搜索任务 (Ctrl+K)' }).fill('');
  await page.getByTestId('view-mode-toggle').click();
  await expect(sidebar.locator('.sb-section').filter({ hasText: '今天' }).getByTestId('group-row')).toHaveText(/评审群/);
  await page.getByTestId('view-mode-toggle').click();

  // "@" chips for Anna then Bob: Anna answers first, Bob waits in the queue line. The palette
  // lists the chat's workspace files after the members; a file goes in as its path.
  const input = pane.getByTestId('composer-input');
  await expect(input).toHaveAttribute('placeholder', '发消息给群，@ 点名成员…');
  await input.fill('@An');
  await pane.getByTestId('palette-member').filter({ hasText: 'Anna' }).click();
  await input.pressSequentially('@Bo');
  await pane.getByTestId('palette-member').filter({ hasText: 'Bob' }).click();
  await expect(pane.locator('.chip-mention')).toHaveText(['@Anna', '@Bob']);
  await expect(pane.getByTestId('gc-target')).toHaveCount(0);
  await input.pressSequentially('请看一下 @review');
  await pane.getByTestId('palette-file').filter({ hasText: 'review-notes.md' }).click();
  await expect(input).toHaveValue('请看一下 review-notes.md ');
  await input.press('Enter');
  await expect(pane.getByTestId('gc-user')).toContainText('请看一下 review-notes.md');
  await expect(pane.getByTestId('gc-queue')).toHaveText('⏳ 排队中：Bob');
  await expect(pane.getByTestId('gc-member').filter({ hasText: '我看完了' })).toBeVisible({ timeout: 15_000 });
  await expect(pane.getByTestId('gc-member').filter({ hasText: '收到，已处理。' })).toBeVisible({ timeout: 15_000 });
  await expect(pane.getByTestId('gc-queue')).toHaveCount(0);
  await expect(pane.getByTestId('gc-member').filter({ hasText: '我看完了' }).locator('.gc-chip')).toHaveText('@Bob');
  await expect(pane.getByTestId('gc-target')).toHaveText('将发送给：🤖 Bob');
  await page.screenshot({ path: path.join(shots, 'group-chat-relay.png') });

  // Anna's long reply offers a way back to its start.
  const anna = pane.getByTestId('gc-member').filter({ hasText: '我看完了' });
  await expect(anna.getByTestId('gc-scroll-to-start')).toHaveText('回到开头');
  await expect(pane.getByTestId('gc-member').filter({ hasText: '收到，已处理。' }).getByTestId('gc-scroll-to-start')).toHaveCount(0);
  await anna.getByTestId('gc-scroll-to-start').click();
  await expect(anna.locator('.gc-member-head')).toBeInViewport();
  await page.screenshot({ path: path.join(shots, 'group-chat-reply-start.png') });

  // A member that never finishes, named through the send target's roster, is stopped from its reply.
  await pane.getByTestId('gc-target').click();
  await pane.getByTestId('gc-target-roster').getByText('Cy').click();
  await expect(pane.locator('.chip-mention')).toHaveText(['@Cy']);
  await input.pressSequentially('你来');
  await pane.getByTestId('send').click();
  const cy = pane.locator(`[data-member="${members.Cy}"]`).last();
  await expect(cy).toContainText('让我想想', { timeout: 15_000 });
  await expect(page.getByTestId('group-running')).toBeVisible();
  await cy.getByTestId('gc-stop-member').click();
  await expect(cy).toContainText('(已停止)');
  await expect(page.getByTestId('group-running')).toHaveCount(0);

  // Manage dialog: the relay limit is checked, the settings saved.
  await pane.getByTestId('gc-manage').click();
  const manage = page.getByTestId('gc-manage-dialog');
  await expect(manage.getByTestId('gc-manage-member')).toHaveCount(3);
  await expect(manage).toContainText('成员库中没有更多可加入的成员');
  await manage.getByTestId('gc-relay-limit').fill('0');
  await expect(manage.getByTestId('gc-save-settings')).toBeDisabled();
  await manage.getByTestId('gc-relay-limit').fill('5');
  await manage.getByTestId('gc-save-settings').click();
  await expect(page.getByTestId('toast').filter({ hasText: '群设置已保存' })).toBeVisible();
  const gid = Number(await page.getByTestId('group-row').filter({ hasText: '评审群' }).getAttribute('data-group-id'));
  const view = (await callFromPage(page, 'get_group_chat', { groupId: gid })).ok as { group: { relayLimit: number }; status: { idle: boolean } };
  expect(view.group.relayLimit).toBe(5);
  expect(view.status.idle).toBe(true);
});
