// The sub-agents page against the real backend on a temporary HOME: Claude Code's create
// form (project scope needs a workspace), edit, switch (its deny entry in settings.json)
// and delete; Kimi Code's built-ins without actions. Files are read back after each step.
// Screenshots go to test-results/screenshots.
import { test, expect, ready, startBackend, stopBackend, type Backend } from './fixtures';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

async function openSubagents(page: Page, family: string): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-subagents').click();
  await page.getByTestId(`family-tab-${family}`).click();
  await expect(page.getByTestId('settings-page-subagents')).toHaveAttribute('data-family', family);
}

test('Claude Code: create, edit, switch and delete a sub-agent', async ({ page, backend }) => {
  mkdirSync(shots, { recursive: true });
  const file = path.join(backend.root, 'home/.claude/agents/code-auditor.md');
  const settings = path.join(backend.root, 'home/.claude/settings.json');
  await ready(page);
  await openSubagents(page, 'claude');
  await expect(page.getByTestId('subagents-empty')).toHaveText('没有匹配的子智能体');

  await page.getByTestId('subagents-new').click();
  await expect(page.getByTestId('subagents-scope-project')).toBeDisabled();
  await expect(page.getByTestId('subagents-scope-project')).toHaveAttribute('title', '需有活动工作区');
  await page.getByTestId('subagents-name').fill('ab');
  await page.getByTestId('subagents-save').click();
  await expect(page.getByTestId('subagents-error')).toHaveText('名称只能包含字母、数字和连字符，长度 3-50');
  await page.getByTestId('subagents-name').fill('code-auditor');
  await page.getByTestId('subagents-description').fill('Use when: auditing');
  await page.getByTestId('subagents-prompt').fill('Audit the code.');
  await page.getByTestId('subagents-color-green').click();
  await page.getByTestId('subagents-tool-Read').click();
  await page.getByTestId('subagents-tool-Grep').click();
  await page.screenshot({ path: path.join(shots, 'subagents-claude-form.png') });
  await page.getByTestId('subagents-save').click();
  await expect(page.getByText('已新建 code-auditor')).toBeVisible();
  expect(readFileSync(file, 'utf8')).toBe('---\nname: code-auditor\ndescription: "Use when: auditing"\ntools: Read, Grep\ncolor: green\n---\n\nAudit the code.\n');

  const row = page.locator('[data-testid="subagents-row"][data-agent="code-auditor"]');
  await expect(row).toContainText('Use when: auditing');
  await row.getByTestId('subagents-edit').click();
  await expect(page.getByTestId('subagents-name')).toHaveAttribute('readonly', '');
  await expect(page.getByTestId('subagents-tool-Read')).toHaveAttribute('aria-pressed', 'true');
  await page.getByTestId('subagents-prompt').fill('Audit it twice.');
  await page.getByTestId('subagents-model').selectOption('opus');
  await page.getByTestId('subagents-save').click();
  await expect(page.getByText('已保存 code-auditor')).toBeVisible();
  expect(readFileSync(file, 'utf8')).toContain('model: opus');
  expect(readFileSync(file, 'utf8')).toContain('\n\nAudit it twice.\n');

  await row.getByTestId('subagents-switch').click();
  await expect(row.getByTestId('subagents-switch')).not.toBeChecked();
  await expect.poll(() => (existsSync(settings) ? JSON.parse(readFileSync(settings, 'utf8')) : null)).toEqual({ permissions: { deny: ['Agent(code-auditor)'] } });
  await page.screenshot({ path: path.join(shots, 'subagents-claude.png') });

  await row.getByTestId('subagents-delete').click();
  await page.getByRole('button', { name: '删除' }).last().click();
  await expect(page.getByText('已删除 code-auditor')).toBeVisible();
  await expect(row).toHaveCount(0);
  expect(existsSync(file)).toBe(false);
});

test('Kimi Code: the built-ins, without actions', async ({ page }) => {
  await ready(page);
  await openSubagents(page, 'kimi');
  await expect(page.getByText('Kimi Code 内置三种子 Agent（coder / explore / plan），暂不支持自定义。')).toBeVisible();
  const rows = page.getByTestId('subagents-builtin').getByTestId('subagents-row');
  await expect(rows).toHaveCount(3);
  await expect(rows.first()).toContainText('通用软件工程助手');
  await expect(page.getByTestId('subagents-edit')).toHaveCount(0);
  await expect(page.getByTestId('subagents-switch')).toHaveCount(0);
  await expect(page.getByTestId('subagents-new')).toHaveCount(0);
});

const codexTest = test.extend<{ backend: Backend }>({
  backend: async ({}, use) => {
    const home = path.join(process.env.TMPDIR ?? '/tmp', `tw-e2e-codex-agents-${process.pid}-${Date.now()}`);
    mkdirSync(path.join(home, 'roles'), { recursive: true });
    writeFileSync(path.join(home, 'config.toml'), '[agents.reviewer]\ndescription = "Reviews diffs"\nconfig_file = "roles/reviewer.toml"\n');
    writeFileSync(path.join(home, 'roles', 'reviewer.toml'), 'developer_instructions = "Review."\n');
    const b = await startBackend({ env: { CODEX_HOME: home } });
    try {
      await use(b);
    } finally {
      await stopBackend(b);
    }
  },
});

codexTest('Codex: roles listed read-only', async ({ page }) => {
  await ready(page);
  await openSubagents(page, 'codex');
  await expect(page.getByText('管理 Codex 子智能体（来自 config.toml，只读）。')).toBeVisible();
  const row = page.locator('[data-testid="subagents-row"][data-agent="reviewer"]');
  await expect(row).toContainText('Reviews diffs');
  await expect(row.getByTestId('subagents-edit')).toHaveCount(0);
  await expect(row.getByTestId('subagents-switch')).toHaveCount(0);
  await expect(page.getByTestId('subagents-new')).toHaveCount(0);
  await page.screenshot({ path: path.join(shots, 'subagents-codex.png') });
});
