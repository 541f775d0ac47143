// The memory page and the sub-agent detail dialog against the real backend on a temporary
// HOME: Claude Code's project file created from its empty slot, edited and saved (its raw
// HTML shown as text), a topic created, found by its text and deleted to the trash; the
// detail dialog of a sub-agent with its tool chips, reveal link and open-folder button.
// xdg-open is a recording stand-in, and no file manager answers on the session bus, so
// every reveal lands there as the file's folder. Screenshots go to test-results/screenshots.
import { test, callFromPage, expect, openWorkspace, ready } from './fixtures';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

const bin = mkdtempSync(path.join(tmpdir(), 'tw-e2e-opener-'));
const opened = path.join(bin, 'opened.log');
writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${opened}"\n`);
chmodSync(path.join(bin, 'xdg-open'), 0o755);
const openedLines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

test.use({
  backendOptions: { env: { PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(bin, 'no-bus')}` } },
});

const dashes = (p: string) => p.replace(/[^A-Za-z0-9]/g, '-');

async function activeWorkspace(page: Page, dir: string): Promise<void> {
  await openWorkspace(page, dir);
  const workspaces = (await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[];
  const ws = workspaces.find((w) => w.path === dir)!;
  await callFromPage(page, 'create_task', { workspaceId: ws.id, title: 'memory task', model: 'opus', effort: 'max', permissionMode: 'default', cliKind: 'claude' });
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'memory task' }).click();
}

async function openMemory(page: Page, family: string): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-memory').click();
  await page.getByTestId(`family-tab-${family}`).click();
  await expect(page.getByTestId('settings-page-memory')).toHaveAttribute('data-family', family);
}

test('Claude Code memory: create, edit and save, topics found and deleted', async ({ page, backend }) => {
  test.setTimeout(90_000);
  mkdirSync(shots, { recursive: true });
  const project = path.join(backend.root, 'proj');
  const userFile = path.join(backend.root, 'home/.claude/CLAUDE.md');
  const projectFile = path.join(project, 'CLAUDE.md');
  const topics = path.join(backend.root, 'home/.claude/projects', dashes(project), 'memory');
  mkdirSync(path.dirname(userFile), { recursive: true });
  writeFileSync(userFile, '---\nscope: global\n---\n# Global rules\n\nAlways run the tests.\n');

  await ready(page);
  await openMemory(page, 'claude');
  await expect(page.getByTestId('memory-section-project')).toContainText('选择工作区任务后可查看项目记忆');
  await expect(page.getByTestId('memory-section-user').getByTestId('memory-card')).toHaveAttribute('data-label', 'CLAUDE.md');

  await page.getByTestId('settings-nav').getByRole('button', { name: '返回工作区' }).click();
  await activeWorkspace(page, project);
  await openMemory(page, 'claude');
  const projectSection = page.getByTestId('memory-section-project');
  await expect(projectSection.getByTestId('memory-slot-project')).toContainText('尚未创建');
  await expect(projectSection.getByTestId('memory-topic-count')).toHaveText('AUTO-MEMORY · 0');
  await projectSection.getByTestId('memory-create-project').click();
  await expect(page.getByText('已创建').first()).toBeVisible();
  await expect(projectSection.getByTestId('memory-card').first()).toHaveAttribute('data-label', 'CLAUDE.md');
  expect(readFileSync(projectFile, 'utf8')).toBe('');

  // Edit and save; the preview shows the file's raw HTML as text.
  await projectSection.getByTestId('memory-card').first().click();
  const dialog = page.getByTestId('memory-file-dialog');
  await expect(dialog).toContainText(projectFile);
  await dialog.getByTestId('memory-toggle-edit').click();
  await dialog.getByTestId('memory-editor').fill('# Project rules\n\n<img src="http://127.0.0.1:9/x.png" onerror="window.__pwned=1"> and [site](https://example.com)\n');
  await dialog.getByTestId('memory-save').click();
  await expect(page.getByText('已保存')).toBeVisible();
  await expect(dialog.getByTestId('memory-save')).toHaveCount(0);
  expect(readFileSync(projectFile, 'utf8')).toBe('# Project rules\n\n<img src="http://127.0.0.1:9/x.png" onerror="window.__pwned=1"> and [site](https://example.com)\n');
  await dialog.getByTestId('memory-toggle-edit').click();
  const preview = dialog.getByTestId('memory-preview');
  await expect(preview).toContainText('<img src="http://127.0.0.1:9/x.png" onerror="window.__pwned=1">');
  await expect(preview.locator('img')).toHaveCount(0);
  expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
  await page.screenshot({ path: path.join(shots, 'memory-file.png') });

  // Unsaved edits ask before the dialog closes.
  await dialog.getByTestId('memory-toggle-edit').click();
  await dialog.getByTestId('memory-editor').fill('scratch');
  await dialog.getByTestId('memory-file-close').click();
  await expect(page.getByText('放弃未保存的修改？')).toBeVisible();
  await page.getByRole('button', { name: '放弃并关闭' }).click();
  await expect(dialog).toHaveCount(0);
  expect(readFileSync(projectFile, 'utf8')).toContain('# Project rules');

  // A topic: a blank name never reaches the backend; then one is made and found by its text.
  await projectSection.getByTestId('memory-new-topic').click();
  await page.getByTestId('memory-topic-submit').click();
  await expect(page.getByTestId('memory-topic-error')).toHaveText('请输入文件名');
  await page.getByTestId('memory-topic-name').fill('a/b');
  await page.getByTestId('memory-topic-submit').click();
  await expect(page.getByTestId('memory-topic-error')).toHaveText('文件名包含非法字符');
  await page.getByTestId('memory-topic-name').fill('Build Notes.MD');
  await page.getByTestId('memory-topic-name').press('Enter');
  await expect(page.getByTestId('memory-topic-dialog')).toHaveCount(0);
  await expect(projectSection.getByTestId('memory-topic-count')).toHaveText('AUTO-MEMORY · 1');
  expect(existsSync(path.join(topics, 'Build Notes.md'))).toBe(true);
  writeFileSync(path.join(topics, 'MEMORY.md'), '- [Build Notes](Build Notes.md): ninja with -j2\n');
  writeFileSync(path.join(topics, 'Build Notes.md'), 'Run ninja with -j2.\n');
  await page.getByTestId('memory-refresh').click();
  await expect(projectSection.getByTestId('memory-topic-count')).toHaveText('AUTO-MEMORY · 2');
  await expect(projectSection.locator('[data-label="MEMORY.md"]')).toContainText('索引');
  await page.screenshot({ path: path.join(shots, 'memory-claude.png') });

  await page.getByTestId('memory-search').fill('TESTS');
  await expect(page.getByTestId('memory-card')).toHaveCount(1);
  await expect(page.getByTestId('memory-card')).toHaveAttribute('data-label', 'CLAUDE.md');
  await page.getByTestId('memory-search').fill('zzz-nothing');
  await expect(page.getByTestId('memory-no-match')).toHaveText('没有匹配的记忆');
  await page.getByTestId('memory-search').fill('');
  await expect(projectSection.getByTestId('memory-topic-count')).toHaveText('AUTO-MEMORY · 2');

  // Reveal, then delete the topic to the trash.
  await projectSection.locator('[data-label="Build Notes.md"]').click();
  await expect(dialog.getByTestId('memory-preview')).toContainText('Run ninja with -j2.');
  await dialog.getByTestId('memory-reveal').click();
  await expect.poll(openedLines).toContain(topics);
  await dialog.getByTestId('memory-delete').click();
  await expect(page.getByText('确定删除「Build Notes.md」？文件将移入回收站。')).toBeVisible();
  await page.getByRole('button', { name: '删除' }).last().click();
  await expect(page.getByText('已删除 Build Notes.md')).toBeVisible();
  await expect(projectSection.getByTestId('memory-topic-count')).toHaveText('AUTO-MEMORY · 1');
  expect(existsSync(path.join(topics, 'Build Notes.md'))).toBe(false);
  expect(readFileSync(path.join(backend.root, 'data/Trash/files/Build Notes.md'), 'utf8')).toBe('Run ninja with -j2.\n');
  // The primary file has no delete button.
  await projectSection.getByTestId('memory-card').first().click();
  await expect(dialog.getByTestId('memory-delete')).toHaveCount(0);
});

test('Sub-agent detail dialog: tools, colour, reveal link and the open-folder button', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  const agents = path.join(backend.root, 'home/.claude/agents');
  const file = path.join(agents, 'wide-tools.md');
  mkdirSync(agents, { recursive: true });
  writeFileSync(file, '---\nname: wide-tools\ndescription: Uses many tools\ntools: Read, Grep, Glob, Bash, Edit, Write, WebFetch\nmodel: sonnet\ncolor: "#123456"\n---\n\nBe thorough.\n');
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-subagents').click();
  await page.getByTestId('family-tab-claude').click();
  const row = page.locator('[data-testid="subagents-row"][data-agent="wide-tools"]');
  await row.getByTestId('subagents-open').click();
  const dialog = page.getByTestId('subagents-detail');
  await expect(dialog).toContainText('Be thorough.');
  await expect(dialog).toContainText('sonnet');
  await expect(dialog.getByTestId('subagents-detail-status')).toHaveText('已启用');
  await expect(dialog.getByTestId('subagents-detail-tools').locator('.subagents-chip')).toHaveCount(6);
  await expect(dialog.getByTestId('subagents-detail-more')).toHaveText('+2');
  await expect(dialog.getByTestId('subagents-detail-more')).toHaveAttribute('title', 'Read, Grep, Glob, Bash, Edit, Write, WebFetch');
  await expect(dialog.locator('.subagents-color')).toHaveAttribute('style', /rgb\(18, 52, 86\)/);
  await page.screenshot({ path: path.join(shots, 'subagents-detail.png') });
  await dialog.getByTestId('subagents-reveal').click();
  await expect.poll(openedLines).toContain(agents);
  await dialog.getByTestId('subagents-detail-close').click();
  await expect(dialog).toHaveCount(0);

  // Keyboard opens it as well; the open-folder button makes a missing folder first.
  await row.getByTestId('subagents-open').press('Enter');
  await expect(dialog).toBeVisible();
  await dialog.getByTestId('subagents-detail-close').click();
  const before = openedLines().length;
  await page.getByTestId('family-tab-qoder').click();
  await page.getByTestId('subagents-open-dir').click();
  await expect.poll(() => openedLines().length).toBe(before + 1);
  expect(openedLines().at(-1)).toBe(path.join(backend.root, 'home/.qoder/agents'));
  expect(existsSync(path.join(backend.root, 'home/.qoder/agents'))).toBe(true);
  await page.getByTestId('family-tab-kimi').click();
  await expect(page.getByTestId('subagents-open-dir')).toHaveCount(0);
  await page.getByTestId('subagents-builtin').getByTestId('subagents-open').first().click();
  await expect(dialog).toContainText('读写文件、执行命令、搜索代码并落地改动');
  await expect(dialog.getByTestId('subagents-reveal')).toHaveCount(0);
});
