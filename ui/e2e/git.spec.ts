// The git panel's review tab against the real backend and real git: the review list with a
// diff, a commit dialog that offers no generation for a family that cannot write one, a
// commit whose message a stand-in Claude Code one-shot generates, and a push to a local bare
// remote. Screenshots go to test-results/screenshots.
import { test, expect, callFromPage, ready, openWorkspace } from './fixtures';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../test-results/screenshots');

function git(cwd: string, ...args: string[]): string {
  return execFileSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' } });
}

test('review a diff, commit with a generated message and push to a local bare remote', async ({ page, backend }) => {
  await ready(page);
  const origin = path.join(backend.root, 'origin.git');
  const repo = path.join(backend.root, 'projects', 'gitrepo');
  mkdirSync(origin, { recursive: true });
  mkdirSync(repo, { recursive: true });
  git(origin, 'init', '-q', '--bare', '-b', 'main');
  git(repo, 'init', '-q', '-b', 'main');
  git(repo, 'config', 'user.name', 'e2e');
  git(repo, 'config', 'user.email', 'e2e@example.invalid');
  writeFileSync(path.join(repo, 'a.txt'), 'one\ntwo\n');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'first');
  git(repo, 'remote', 'add', 'origin', origin);
  git(repo, 'push', '-q', '-u', 'origin', 'main');

  // A stand-in for Claude Code's one-shot: the message inside the tags.
  const fake = path.join(backend.root, 'fake-oneshot.sh');
  writeFileSync(fake, '#!/bin/sh\ncat >/dev/null\nprintf \'{"result":"<commit_message>feat: from the fake one-shot</commit_message>","is_error":false}\\n\'\n');
  chmodSync(fake, 0o755);
  expect((await callFromPage(page, 'set_cli_path', { kind: 'claude', value: fake })).err).toBeUndefined();

  await openWorkspace(page, repo);
  await page.getByTestId('pane').first().getByLabel('选择工作区').selectOption({ label: 'gitrepo' });
  writeFileSync(path.join(repo, 'a.txt'), 'one\n2\nthree\n');
  writeFileSync(path.join(repo, 'new file.txt'), 'hello\nworld\n');

  // The repository watcher's git/changed brings the new counts to the title bar.
  await expect(page.getByTestId('file-panel-toggle')).toContainText('+4', { timeout: 10_000 });
  await page.getByTestId('file-panel-toggle').click();
  const panel = page.getByTestId('git-panel');
  await expect(panel).toBeVisible();
  await expect(panel.getByTestId('branch-menu')).toContainText('main');
  const rows = panel.getByTestId('review-file');
  await expect(rows).toHaveCount(2);
  await rows.filter({ hasText: 'a.txt' }).locator('button').first().click();
  await expect(panel.getByTestId('review-diff').first()).toContainText('three');
  await rows.filter({ hasText: 'new file.txt' }).locator('button').first().click();
  await expect(panel.getByTestId('review-diff')).toHaveCount(2);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'git-review.png') });

  // Staged mode lists nothing yet.
  await panel.getByTestId('review-mode-staged').click();
  await expect(rows).toHaveCount(0);
  await panel.getByTestId('review-mode-unstaged').click();
  await expect(rows).toHaveCount(2);

  // Without a task the default family writes the message: Pi cannot, so the dialog offers
  // no generation that would only be refused.
  expect((await callFromPage(page, 'set_cli_kind', { kind: 'pi' })).err).toBeUndefined();
  await panel.getByTestId('git-commit').click();
  const dialog = page.getByTestId('commit-dialog');
  await expect(dialog.getByTestId('commit-submit')).toBeVisible();
  await expect(dialog.getByTestId('commit-generate')).toHaveCount(0);
  await dialog.locator('[data-dismiss]').click();
  await expect(dialog).toHaveCount(0);
  expect((await callFromPage(page, 'set_cli_kind', { kind: 'claude' })).err).toBeUndefined();

  await panel.getByTestId('git-commit').click();
  await dialog.getByTestId('commit-generate').click();
  await expect(dialog.getByTestId('commit-message')).toHaveValue('feat: from the fake one-shot');
  await page.screenshot({ path: path.join(shots, 'git-commit-generated.png') });
  await dialog.getByTestId('commit-submit').click();
  await expect(dialog).toHaveCount(0);
  expect(git(repo, 'log', '-1', '--format=%s').trim()).toBe('feat: from the fake one-shot');
  expect(git(repo, 'status', '--porcelain')).toBe('');

  const push = panel.getByTestId('git-push');
  await expect(push).toBeEnabled();
  await expect(push).toContainText('↑1');
  await push.click();
  await expect(page.getByText('已推送 main')).toBeVisible();
  expect(git(origin, 'rev-parse', 'main').trim()).toBe(git(repo, 'rev-parse', 'HEAD').trim());
  await expect(push).toBeDisabled();
  await page.screenshot({ path: path.join(shots, 'git-pushed.png') });

  // Branch menu: the checks of a new branch name, then a new worktree the draft follows.
  await panel.getByTestId('branch-menu').click();
  await expect(page.getByTestId('branch-local')).toHaveCount(1);
  await expect(page.getByTestId('branch-remote')).toHaveCount(1);
  await page.getByTestId('create-branch').click();
  const nameDialog = page.getByTestId('branch-dialog');
  await nameDialog.getByTestId('branch-name').fill('feature/');
  await expect(nameDialog.getByTestId('branch-error')).toHaveText('分支名不能以 - 或 / 结尾');
  await nameDialog.getByTestId('branch-name').fill('main');
  await expect(nameDialog.getByTestId('branch-error')).toHaveText('该分支已存在');
  await expect(nameDialog.getByTestId('branch-submit')).toBeDisabled();
  await nameDialog.getByRole('button', { name: '取消' }).click();

  await panel.getByTestId('branch-menu').click();
  await page.getByTestId('new-worktree').click();
  await nameDialog.getByTestId('branch-name').fill('wt/one');
  await expect(nameDialog.getByTestId('worktree-folder')).toHaveValue('../gitrepo-wt-one');
  await page.screenshot({ path: path.join(shots, 'git-worktree-dialog.png') });
  await nameDialog.getByTestId('branch-submit').click();
  await expect(nameDialog).toHaveCount(0);
  await expect(panel.getByTestId('branch-menu')).toContainText('wt/one');
  expect(git(repo, 'worktree', 'list')).toContain('[wt/one]');

  // The worktree's branch offers its removal; the draft goes back to the workspace.
  await panel.getByTestId('branch-menu').click();
  await page.getByTestId('worktree-remove').click();
  await expect(panel.getByTestId('branch-menu')).toContainText('main');
  expect(git(repo, 'worktree', 'list')).not.toContain('wt/one');

  // A worktree with work in it is removed only when the user confirms the forced removal.
  await panel.getByTestId('branch-menu').click();
  await page.getByTestId('new-worktree').click();
  await nameDialog.getByTestId('branch-name').fill('wt/two');
  await nameDialog.getByTestId('branch-submit').click();
  await expect(panel.getByTestId('branch-menu')).toContainText('wt/two');
  writeFileSync(path.join(backend.root, 'projects', 'gitrepo-wt-two', 'draft.txt'), 'unsaved work\n');
  await panel.getByTestId('branch-menu').click();
  await page.getByTestId('worktree-remove').click();
  const confirmForce = page.getByRole('alertdialog', { name: '删除工作树失败' });
  await expect(confirmForce).toContainText('untracked');
  await page.screenshot({ path: path.join(shots, 'git-force-remove.png') });
  await confirmForce.getByRole('button', { name: '强制删除' }).click();
  await expect(panel.getByTestId('branch-menu')).toContainText('main');
  expect(git(repo, 'worktree', 'list')).not.toContain('wt/two');

  // History: the commits as git draws them, 50 a page, the next page on scrolling down.
  // Made with plumbing that takes no index lock: the program's repository watcher may be
  // running git status in this repository at the same time.
  const tree = git(repo, 'rev-parse', 'HEAD^{tree}').trim();
  for (let i = 0; i < 60; i += 1) {
    const head = git(repo, 'rev-parse', 'HEAD').trim();
    const commit = git(repo, 'commit-tree', tree, '-p', head, '-m', `filler ${i}`).trim();
    git(repo, 'update-ref', 'HEAD', commit);
  }
  await panel.getByTestId('git-history').click();
  const graph = page.getByTestId('log-graph');
  await expect(graph.getByTestId('log-commit')).toHaveCount(50);
  await expect(graph.getByTestId('log-commit').first()).toContainText('filler 59');
  await graph.getByTestId('log-rows').evaluate((el) => {
    el.scrollTop = el.scrollHeight;
  });
  await expect(graph.getByTestId('log-commit')).toHaveCount(62);
  await expect(graph.getByTestId('log-commit').last()).toContainText('first');
  await page.screenshot({ path: path.join(shots, 'git-history.png') });
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});

test('the review list shows every file as it is named, in any script, and each one\'s diff opens', async ({ page, backend }) => {
  await ready(page);
  const repo = path.join(backend.root, 'projects', 'names');
  mkdirSync(repo, { recursive: true });
  git(repo, 'init', '-q', '-b', 'main');
  git(repo, 'config', 'user.name', 'e2e');
  git(repo, 'config', 'user.email', 'e2e@example.invalid');
  // In git's order, which is by bytes: these are the names git quotes without -z.
  const tracked = ['new\nline.txt', 'quote"d.txt', 'tab\there.txt', 'with space.txt', '中文.txt'];
  for (const name of tracked) writeFileSync(path.join(repo, name), 'one\n');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'first');
  await openWorkspace(page, repo);
  await page.getByTestId('pane').first().getByLabel('选择工作区').selectOption({ label: 'names' });
  for (const name of tracked) writeFileSync(path.join(repo, name), 'one\ntwo\n');
  const untracked = '新文件 "x".txt';
  writeFileSync(path.join(repo, untracked), 'fresh\n');

  await expect(page.getByTestId('file-panel-toggle')).toContainText('+6', { timeout: 10_000 });
  await page.getByTestId('file-panel-toggle').click();
  const panel = page.getByTestId('git-panel');
  const rows = panel.getByTestId('review-file');
  await expect(rows).toHaveCount(tracked.length + 1);
  const names = [...tracked, untracked];
  const texts = [...tracked.map(() => 'two'), 'fresh'];
  for (const [i, name] of names.entries()) {
    const row = rows.nth(i);
    expect(await row.locator('.review-path').evaluate((el) => el.textContent), name).toBe(name);
    await row.locator('button').first().click();
    await expect(row.getByTestId('review-diff'), name).toContainText(texts[i]!);
  }
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'git-review-names.png') });
});

test('a commit whose hook hangs and a push that hangs are cancelled from the panel', async ({ page, backend }) => {
  await ready(page);
  const origin = path.join(backend.root, 'origin.git');
  const repo = path.join(backend.root, 'projects', 'hangrepo');
  mkdirSync(origin, { recursive: true });
  mkdirSync(repo, { recursive: true });
  git(origin, 'init', '-q', '--bare', '-b', 'main');
  git(repo, 'init', '-q', '-b', 'main');
  git(repo, 'config', 'user.name', 'e2e');
  git(repo, 'config', 'user.email', 'e2e@example.invalid');
  writeFileSync(path.join(repo, 'a.txt'), 'one\n');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'first');
  git(repo, 'remote', 'add', 'origin', origin);
  git(repo, 'push', '-q', '-u', 'origin', 'main');
  const hooks = path.join(repo, '.git', 'hooks');
  writeFileSync(path.join(hooks, 'pre-commit'), '#!/bin/sh\nexec sleep 600\n');
  chmodSync(path.join(hooks, 'pre-commit'), 0o755);

  await openWorkspace(page, repo);
  await page.getByTestId('pane').first().getByLabel('选择工作区').selectOption({ label: 'hangrepo' });
  writeFileSync(path.join(repo, 'a.txt'), 'one\ntwo\n');
  await expect(page.getByTestId('file-panel-toggle')).toContainText('+1', { timeout: 10_000 });
  await page.getByTestId('file-panel-toggle').click();
  const panel = page.getByTestId('git-panel');

  // The commit waits on its hook; the dialog offers to cancel it instead of closing.
  await panel.getByTestId('git-commit').click();
  const dialog = page.getByTestId('commit-dialog');
  await dialog.getByTestId('commit-message').fill('never made');
  await dialog.getByTestId('commit-submit').click();
  await expect(dialog.getByTestId('commit-submit')).toHaveText('提交中…');
  await dialog.getByTestId('commit-cancel').click();
  await expect(page.getByText('已取消提交')).toBeVisible();
  await expect(dialog.getByTestId('commit-submit')).toHaveText('提交');
  await expect(dialog.locator('.field-error')).toHaveCount(0);
  expect(git(repo, 'log', '-1', '--format=%s').trim()).toBe('first');
  await dialog.getByRole('button', { name: '取消' }).click();
  await expect(dialog).toHaveCount(0);

  // The push waits on its hook; its button turns into the cancel while it runs.
  git(repo, 'commit', '-q', '--no-verify', '-am', 'second');
  writeFileSync(path.join(hooks, 'pre-push'), '#!/bin/sh\nexec sleep 600\n');
  chmodSync(path.join(hooks, 'pre-push'), 0o755);
  const push = panel.getByTestId('git-push');
  await expect(push).toContainText('↑1', { timeout: 10_000 });
  await push.click();
  await expect(page.getByText('正在推送…')).toBeVisible();
  await panel.getByTestId('git-push-cancel').click();
  await expect(page.getByText('已取消推送')).toBeVisible();
  await expect(panel.getByTestId('git-push')).toBeVisible();
  expect(git(origin, 'rev-parse', 'main').trim()).not.toBe(git(repo, 'rev-parse', 'HEAD').trim());
  await page.screenshot({ path: path.join(shots, 'git-push-cancelled.png') });
  await expect(page.locator('#global-error-bar')).toHaveCount(0);
});
