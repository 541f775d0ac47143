// The skills page against the real backend on a temporary HOME: Claude Code's switch (its
// deny entry in settings.json) and detail dialog, Codex's create dialog (the SKILL.md read
// back), and the skill-creator task the create button starts in the active workspace.
// Screenshots go to test-results/screenshots.
import { test, callFromPage, expect, openWorkspace, ready } from './fixtures';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

function writeSkill(dir: string, name: string, description: string): void {
  mkdirSync(path.join(dir, name), { recursive: true });
  writeFileSync(path.join(dir, name, 'SKILL.md'), `---\nname: ${name}\ndescription: ${description}\n---\n\nBody of ${name}.\n`);
}

async function openSkills(page: Page, family: string): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-skills').click();
  await page.getByTestId(`family-tab-${family}`).click();
  await expect(page.getByTestId('settings-page-skills')).toHaveAttribute('data-family', family);
}

test('Claude Code: the switch writes the deny entry, the detail dialog shows the state', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  const home = path.join(backend.root, 'home');
  const settings = path.join(home, '.claude/settings.json');
  writeSkill(path.join(home, '.claude/skills'), 'pdf-tools', 'Reads PDF files');
  writeSkill(path.join(home, '.claude/skills'), 'release-notes', 'Writes release notes');
  writeSkill(path.join(home, '.claude/plugins/cache/mk/lint/1.0.0/skills'), 'fmt', 'Formats code');
  await ready(page);
  await openSkills(page, 'claude');
  await expect(page.getByText('管理 workspace 与用户级技能。启用后可在聊天里通过 / 引用。')).toBeVisible();
  await expect(page.getByTestId('skills-row')).toHaveCount(3);
  await expect(page.getByTestId('skills-create')).toBeDisabled();
  await expect(page.getByTestId('skills-create')).toHaveAttribute('title', '需先选中某个工作区的任务');
  const plugin = page.locator('[data-testid="skills-row"][data-skill="lint:fmt"]');
  await expect(plugin).toContainText('Plugin');
  await expect(plugin).toContainText('lint');

  const row = page.locator('[data-testid="skills-row"][data-skill="pdf-tools"]');
  await row.getByTestId('skills-switch').click();
  await expect(row.getByTestId('skills-switch')).not.toBeChecked();
  await expect.poll(() => (existsSync(settings) ? JSON.parse(readFileSync(settings, 'utf8')) : null)).toEqual({ permissions: { deny: ['Skill(pdf-tools)'] } });
  // The page reads it back the same way after a refresh.
  await page.getByTestId('skills-refresh').click();
  await expect(row.getByTestId('skills-switch')).not.toBeChecked();
  await page.screenshot({ path: path.join(shots, 'skills-claude.png') });

  await row.getByTestId('skills-open').click();
  const detail = page.getByTestId('skills-detail');
  await expect(detail).toContainText('Reads PDF files');
  await expect(detail.getByTestId('skills-detail-scope')).toHaveText('用户');
  await expect(detail.getByTestId('skills-detail-status')).toHaveText('已禁用');
  await expect(detail.getByTestId('skills-detail-path')).toHaveText(path.join(home, '.claude/skills/pdf-tools/SKILL.md'));
  await detail.getByRole('button', { name: '关闭' }).click();
  await expect(detail).toHaveCount(0);

  await row.getByTestId('skills-switch').click();
  await expect.poll(() => JSON.parse(readFileSync(settings, 'utf8'))).toEqual({ permissions: { deny: [] } });

  await page.getByTestId('skills-search').fill('  RELEASE ');
  await expect(page.getByTestId('skills-row')).toHaveCount(1);
  await page.getByTestId('skills-search').fill('nothing like it');
  await expect(page.getByTestId('skills-empty')).toHaveText('没有匹配的技能');

  // Codex and Kimi switch nothing from here.
  await page.getByTestId('family-tab-kimi').click();
  await expect(page.getByTestId('skills-switch')).toHaveCount(0);
});

test('Codex: a new skill from the dialog', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  const skills = path.join(backend.root, 'home/.codex/skills');
  await ready(page);
  await openSkills(page, 'codex');
  await expect(page.getByTestId('skills-empty')).toHaveText('没有匹配的技能');
  await expect(page.getByTestId('skills-switch')).toHaveCount(0);
  await page.getByTestId('skills-create').click();
  const dialog = page.getByTestId('skills-codex-dialog');
  await expect(dialog.getByTestId('skills-codex-name')).toHaveAttribute('placeholder', '例如 pdf-processing');
  await expect(dialog.getByTestId('skills-codex-submit')).toBeDisabled();
  await dialog.getByTestId('skills-codex-name').fill('   ');
  await expect(dialog.getByTestId('skills-codex-submit')).toBeDisabled();

  // A refused name keeps the dialog open with the reason.
  await dialog.getByTestId('skills-codex-name').fill('a:b');
  await dialog.getByTestId('skills-codex-submit').click();
  await expect(page.getByText('创建失败：invalid input: 技能名包含非法字符')).toBeVisible();
  await expect(dialog).toBeVisible();

  await dialog.getByTestId('skills-codex-name').fill('  Release Notes ');
  await dialog.getByTestId('skills-codex-description').fill('Use when: the user asks for notes');
  await page.screenshot({ path: path.join(shots, 'skills-codex-create.png') });
  await dialog.getByTestId('skills-codex-submit').click();
  await expect(page.getByText('已创建技能：Release Notes')).toBeVisible();
  await expect(dialog).toHaveCount(0);
  expect(readFileSync(path.join(skills, 'release-notes/SKILL.md'), 'utf8')).toBe(
    '---\nname: Release Notes\ndescription: "Use when: the user asks for notes"\n---\n\n<!-- 在此编写技能正文 -->\n',
  );
  const row = page.locator('[data-testid="skills-row"][data-skill="Release Notes"]');
  await expect(row).toBeVisible();
  await expect(row).toContainText('用户');
  // The description as typed, not in the quotes its file's YAML needs.
  await expect(row).toContainText('Use when: the user asks for notes');
  await expect(row).not.toContainText('"Use when');
  await page.screenshot({ path: path.join(shots, 'skills-codex.png') });
});

test('the create button starts a skill-creator task in the active workspace', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  const project = path.join(backend.root, 'proj');
  await ready(page);
  await openWorkspace(page, project);
  const workspaces = (await callFromPage(page, 'list_workspaces')).ok as { id: number; path: string }[];
  const ws = workspaces.find((w) => w.path === project)!;
  await callFromPage(page, 'create_task', { workspaceId: ws.id, title: 'skills task', model: 'opus', effort: 'max', permissionMode: 'default', cliKind: 'claude' });
  await page.reload();
  await ready(page);
  await page.locator('.task-row').filter({ hasText: 'skills task' }).click();

  // Without a skill-creator skill: an empty task and the warning.
  await openSkills(page, 'claude');
  await page.getByTestId('skills-create').click();
  await expect(page.getByText('未找到 skill-creator 技能，已创建空任务')).toBeVisible();
  await expect(page.getByTestId('settings-page-skills')).toHaveCount(0);
  await expect(page.locator('.task-row').filter({ hasText: '新建技能' })).toHaveCount(1);
  await expect(page.locator('.composer .chip-cmd')).toHaveCount(0);

  // A skill-creator skill on disk reaches the palette, and the next task starts with it.
  writeSkill(path.join(backend.root, 'home/.claude/skills'), 'skill-creator', 'Creates skills');
  await openSkills(page, 'claude');
  await expect(page.locator('[data-testid="skills-row"][data-skill="skill-creator"]')).toBeVisible();
  await expect
    .poll(async () => JSON.stringify((await callFromPage(page, 'list_commands', { workspaceId: ws.id, worktreePath: null, cli: 'claude', taskId: null })).ok))
    .toContain('skill-creator');
  await page.getByTestId('skills-create').click();
  await expect(page.getByTestId('settings-page-skills')).toHaveCount(0);
  await expect(page.locator('.task-row').filter({ hasText: '新建技能' })).toHaveCount(2);
  await expect(page.getByTestId('pane-title')).toContainText('新建技能');
  await expect(page.locator('.composer .chip-cmd')).toHaveText('/skill-creator');
  await page.screenshot({ path: path.join(shots, 'skills-creator-task.png') });
  const tasks = (await callFromPage(page, 'list_tasks', { workspaceId: ws.id })).ok as { title: string; cli_kind: string }[];
  expect(tasks.map((t) => t.title).sort()).toEqual(['skills task', '新建技能', '新建技能']);
});
