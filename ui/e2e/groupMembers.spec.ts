// The group member library page against the real backend: hidden while the group-chat preview
// is off; create, edit (a family change resets model and effort), search, the reserved name
// refused in the page, and a delete refused for a member that sits in a chat. Screenshots of
// the list and the form go to test-results/screenshots.
import { test, expect, ready, callFromPage } from './fixtures';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

async function setPreview(page: Page, on: boolean) {
  await page.getByTestId('settings-tab-general').click();
  const sw = page.getByRole('switch', { name: '群聊', exact: true });
  if ((await sw.isChecked()) !== on) await sw.click();
}

test('member library: preview switch, create, edit, search, reserved name, delete refused in a chat', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  // Every call frame the page sends, to show that a refused name never leaves the page.
  const sent: string[] = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(String(f.payload))));
  await page.reload();
  await ready(page);
  await page.getByTestId('settings-button').click();
  await setPreview(page, false);
  await expect(page.getByTestId('settings-tab-groupMembers')).toHaveCount(0);
  await setPreview(page, true);
  await expect(page.getByTestId('settings-tab-groupMembers')).toHaveText('群成员');

  // A member already sitting in a chat, written straight into the store.
  const db = path.join(backend.root, 'data', 'com.tarnwheel.desktop', 'tarnwheel.db');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db,
    "INSERT INTO workspaces (name, path, created_at, last_opened_at) VALUES ('seed', '/nonexistent/seed', 'c', 'c');" +
    "INSERT INTO group_members (id, name, description, cli_kind, permission_mode, avatar_emoji, created_at) VALUES ('member-1', 'Seated', '在群里', 'claude', 'default', '🦉', '2000-01-01T00:00:00+00:00');" +
    "INSERT INTO group_chats (workspace_id, title, created_at) SELECT id, 'team', 'c' FROM workspaces WHERE path = '/nonexistent/seed';" +
    "INSERT INTO group_chat_members (group_id, member_id) SELECT id, 'member-1' FROM group_chats;"]);

  await page.getByTestId('settings-tab-groupMembers').click();
  const view = page.getByTestId('settings-page-groupMembers');
  await expect(view.getByRole('heading', { name: '群成员' })).toBeVisible();
  await expect(page.getByTestId('member-row')).toHaveCount(1);

  // Create.
  await page.getByTestId('member-add').click();
  await expect(page.getByTestId('member-name')).toBeFocused();
  await expect(page.getByTestId('member-model')).toHaveText('默认（CLI 默认）');
  await page.getByTestId('member-name').fill('  Reviewer ');
  await page.getByTestId('member-description').fill('审查每一处改动');
  await page.getByRole('radio', { name: '🧑‍🔬' }).click();
  await page.getByTestId('member-model').click();
  await page.getByTestId('member-model-picker').getByRole('button', { name: 'sonnet', exact: true }).click();
  await expect(page.getByTestId('member-model')).toHaveText('sonnet');
  await page.getByTestId('member-effort').selectOption('max');
  await page.getByTestId('member-permission').selectOption('plan');
  await page.screenshot({ path: path.join(shots, 'group-members-form.png') });
  await page.getByTestId('member-save').click();
  await expect(page.getByTestId('toast').filter({ hasText: '成员「  Reviewer 」已创建' })).toBeVisible();
  await expect(page.getByTestId('member-row')).toHaveCount(2);
  const row = page.getByTestId('member-row').filter({ hasText: 'Reviewer' });
  await expect(row).toContainText('Claude Code · sonnet');
  const stored = (await callFromPage(page, 'list_group_members')).ok as Array<Record<string, string>>;
  expect(stored[1]).toMatchObject({ name: 'Reviewer', description: '审查每一处改动', cliKind: 'claude', model: 'sonnet', effort: 'max', permissionMode: 'plan', avatarEmoji: '🧑‍🔬' });
  await page.screenshot({ path: path.join(shots, 'group-members-list.png') });

  // Edit: claude -> codex empties model and effort and sets "auto".
  await row.getByRole('button', { name: '编辑' }).click();
  await expect(page.getByTestId('member-name')).toHaveValue('Reviewer');
  await page.getByTestId('member-cli').selectOption('codex');
  await expect(page.getByTestId('member-model')).toHaveText('默认（CLI 默认）');
  await expect(page.getByTestId('member-effort')).toHaveValue('');
  await expect(page.getByTestId('member-permission')).toHaveValue('auto');
  await page.getByTestId('member-save').click();
  await expect(page.getByTestId('toast').filter({ hasText: '成员「Reviewer」已保存' })).toBeVisible();
  await expect(row).toContainText('Codex CLI');
  const edited = ((await callFromPage(page, 'list_group_members')).ok as Array<Record<string, string>>)[1];
  expect(edited).toMatchObject({ cliKind: 'codex', model: '', effort: '', providerId: '', permissionMode: 'auto' });

  // Search: by family label, then nothing.
  await page.getByTestId('member-search').fill('codex cli');
  await expect(page.getByTestId('member-row')).toHaveCount(1);
  await page.getByTestId('member-search').fill('没有这个人');
  await expect(page.getByTestId('member-row')).toHaveCount(0);
  await expect(page.getByTestId('member-empty')).toHaveText('还没有成员，点击「新建成员」创建第一个。');
  await page.getByTestId('member-search').fill('');

  // The reserved name is refused in the page: a toast, and no call.
  await page.getByTestId('member-add').click();
  await page.getByTestId('member-name').fill(' 所有人 ');
  await page.getByTestId('member-save').click();
  await expect(page.getByTestId('toast').filter({ hasText: '「所有人」是保留名称，请换一个名字。' })).toBeVisible();
  expect(sent.filter((f) => f.includes('"create_group_member"') && f.includes('所有人'))).toEqual([]);
  expect(sent.some((f) => f.includes('"create_group_member"'))).toBe(true);
  // A duplicate comes back from the backend without its prefix.
  await page.getByTestId('member-name').fill('Seated');
  await page.getByTestId('member-save').click();
  await expect(page.getByTestId('toast').filter({ hasText: '保存失败：成员名称已存在' })).toBeVisible();
  await expect(page.getByTestId('member-form')).toBeVisible();
  await page.getByRole('button', { name: '取消' }).click();

  // Delete: refused for the seated member, done for the other.
  const seated = page.getByTestId('member-row').filter({ hasText: 'Seated' });
  await seated.getByRole('button', { name: '删除' }).click();
  const dialog = page.getByRole('alertdialog', { name: '删除成员' });
  await expect(dialog).toContainText('确定删除成员「Seated」？该操作不可恢复。');
  await dialog.getByRole('button', { name: '删除' }).click();
  await expect(page.getByTestId('toast').filter({ hasText: '删除失败：成员仍在群聊中，请先将其移出所有群再删除' })).toBeVisible();
  await expect(seated).toHaveCount(1);
  await row.getByRole('button', { name: '删除' }).click();
  await page.getByRole('alertdialog', { name: '删除成员' }).getByRole('button', { name: '删除' }).click();
  await expect(page.getByTestId('toast').filter({ hasText: '成员「Reviewer」已删除' })).toBeVisible();
  await expect(page.getByTestId('member-row')).toHaveCount(1);
});
