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
