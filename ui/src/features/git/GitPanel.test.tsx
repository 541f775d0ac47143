import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useWindowData } from '../../services/windowData';
import { GitPanel } from './GitPanel';

const disabled = {
  enabled: false, current: null, detached: false, detachedSha: null, locals: [], remotes: [], dirtyCount: 0,
  aheadCount: 0, unpushedCount: 0, hasUpstream: false, hasRemote: false, insertions: 0, deletions: 0,
  workingInsertions: 0, workingDeletions: 0, dirtyFiles: [], worktrees: [],
};

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.answer('git_review_files', { files: [], baseMissing: false });
  useWindowData.setState({ gitByWs: {} });
});

describe('git panel without a readable repository', () => {
  const cases: { name: string; error: string | null; locale: 'en' | 'zh'; text: string }[] = [
    { name: 'a folder that is no repository', error: null, locale: 'en', text: 'Not a git repository' },
    { name: 'the same in Chinese', error: null, locale: 'zh', text: '不是 git 仓库' },
    {
      name: 'a repository git cannot read',
      error: "fatal: not a git repository: '/w/.git'",
      locale: 'en',
      text: "Git cannot read this repository: fatal: not a git repository: '/w/.git'",
    },
    {
      name: 'an emptied worktree file, in Chinese',
      error: 'fatal: invalid gitfile format: /w/.git',
      locale: 'zh',
      text: 'git 无法读取此仓库：fatal: invalid gitfile format: /w/.git',
    },
  ];
  for (const c of cases) {
    it(`says why for ${c.name}`, async () => {
      useApp.setState({ locale: c.locale });
      bridge.answer('git_refresh', { ...disabled, error: c.error });
      render(<GitPanel wsId={7} worktreePath={null} taskId={null} />);
      await act(flush);
      expect(screen.getByRole('status').textContent).toBe(c.text);
      expect(screen.queryByTestId('git-panel')).toBeNull();
      expect(screen.queryByTestId('git-commit')).toBeNull();
    });
  }

  it('shows the panel again once the repository reads', async () => {
    useApp.setState({ locale: 'en' });
    bridge.answer('git_refresh', { ...disabled, error: 'fatal: invalid gitfile format: /w/.git' });
    render(<GitPanel wsId={7} worktreePath={null} taskId={null} />);
    await act(flush);
    expect(screen.getByRole('status').textContent).toContain('invalid gitfile format');
    act(() => useWindowData.setState({ gitByWs: { 7: { ...disabled, enabled: true, current: 'main', error: null } } }));
    expect(screen.getByTestId('git-panel')).toBeTruthy();
    expect(screen.queryByRole('status')).toBeNull();
  });
});

// The notice the backend puts after a diff cut at its limit reads in the window's language;
// the file's lines, one of them like the notice, stay as the file holds them.
describe('a review diff cut short', () => {
  const diff = '@@ -0,0 +1,2 @@\n+第一行\n+(diff 已截断，超过 9 字符上限)\n\n(diff 已截断，超过 2097152 字符上限)\n';
  it.each([
    { locale: 'en' as const, lines: ['@@ -0,0 +1,2 @@', '+第一行', '+(diff 已截断，超过 9 字符上限)', ' ', ' (diff cut short: over the limit of 2097152 characters)'] },
    { locale: 'zh' as const, lines: ['@@ -0,0 +1,2 @@', '+第一行', '+(diff 已截断，超过 9 字符上限)', ' ', ' (diff 已截断，超过 2097152 字符上限)'] },
  ])('in the $locale window', async ({ locale, lines }) => {
    useApp.setState({ locale });
    useWindowData.setState({ gitByWs: { 7: { ...disabled, enabled: true, current: 'main', error: null } } });
    bridge.answer('git_refresh', { ...disabled, enabled: true, current: 'main', error: null });
    bridge.answer('git_review_files', { files: [{ path: '大.txt', status: 'A', insertions: 3, deletions: 0, isUntracked: true }], baseMissing: false });
    bridge.answer('git_review_file_diff', diff);
    render(<GitPanel wsId={7} worktreePath={null} taskId={null} />);
    await act(flush);
    await act(async () => screen.getByTestId('review-file').querySelector('button')!.click());
    await act(flush);
    const shown = [...screen.getByTestId('review-diff').querySelectorAll('.diff > div')].map((d) => d.textContent);
    expect(shown).toEqual(lines.map((l) => (l.startsWith('@@') ? ` ${l}` : l)));
  });
});
