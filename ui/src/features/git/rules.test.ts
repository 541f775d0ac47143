import { describe, expect, it } from 'vitest';
import {
  canPush,
  checkBranchName,
  commitDialogBranch,
  commitMessageTaskId,
  defaultCommitMessage,
  graphColumnWidth,
  parseRefs,
  proposedWorktreeFolder,
  remotePick,
  type GitBranch,
} from './rules';

const local = (name: string): GitBranch => ({ name, isRemote: false, upstream: null, worktreePath: null });
const remote = (name: string): GitBranch => ({ name, isRemote: true, upstream: null, worktreePath: null });

describe('checkBranchName', () => {
  const locals = [local('main'), local('feat')];
  const remotes = [remote('origin/release/1'), remote('lonely')];
  it.each([
    ['', 'branch.empty'],
    ['a b', 'branch.whitespace'],
    ['tab\tx', 'branch.whitespace'],
    ['a..b', 'branch.invalidChars'],
    ['x~1', 'branch.invalidChars'],
    ['x^', 'branch.invalidChars'],
    ['a:b', 'branch.invalidChars'],
    ['a?', 'branch.invalidChars'],
    ['a*', 'branch.invalidChars'],
    ['a[b', 'branch.invalidChars'],
    ['-x', 'branch.startInvalid'],
    ['/x', 'branch.startInvalid'],
    ['feature/', 'branch.endInvalid'],
    ['x-', 'branch.endInvalid'],
    ['x.lock', 'branch.lockSuffix'],
    ['feat', 'branch.exists'],
    ['release/1', 'branch.existsRemote'],
    ['lonely', 'branch.existsRemote'],
    ['feature/login', null],
    ['中文', null],
  ])('%j -> %s', (name, want) => {
    expect(checkBranchName(name, locals, remotes)).toBe(want);
  });
});

describe('defaultCommitMessage', () => {
  it.each([
    [{ dirtyCount: 4, dirtyFiles: ['a/x.txt', 'a/y.txt', 'a/b/z.txt', 'a/c.txt'], workingInsertions: 7, workingDeletions: 0 }, 'update 4 files in a (+7 -0)'],
    [{ dirtyCount: 1, dirtyFiles: ['src/only.ts'], workingInsertions: 0, workingDeletions: 0 }, 'update src/only.ts'],
    [{ dirtyCount: 2, dirtyFiles: ['a', 'b'], workingInsertions: 1, workingDeletions: 2 }, 'update a, b (+1 -2)'],
    [{ dirtyCount: 3, dirtyFiles: ['a', 'b', 'c'], workingInsertions: 0, workingDeletions: 0 }, 'update a, b, c'],
    [{ dirtyCount: 5, dirtyFiles: ['top.txt', 'a/x', 'a/y', 'a/z', 'a/w'], workingInsertions: 0, workingDeletions: 0 }, 'update 5 files'],
    [{ dirtyCount: 4, dirtyFiles: ['a/b/x', 'a/b/y', 'a/b/c/z', 'a/b/w'], workingInsertions: 0, workingDeletions: 3 }, 'update 4 files in a/b (+0 -3)'],
    [{ dirtyCount: 4, dirtyFiles: ['a/x', 'b/y', 'a/z', 'a/w'], workingInsertions: 0, workingDeletions: 0 }, 'update 4 files'],
  ])('%j', (s, want) => {
    expect(defaultCommitMessage(s)).toBe(want);
  });
});

describe('proposedWorktreeFolder', () => {
  it.each([
    ['/home/u/shop', 'feature/login', '../shop-feature-login'],
    ['C:\\work\\shop\\', 'a\\\\b', '../shop-a-b'],
    ['', 'x', '../repo-x'],
    [null, '/lead/', '../repo-lead'],
    ['/home/u/shop', '', ''],
  ])('%s + %s', (main, branch, want) => {
    expect(proposedWorktreeFolder(main, branch)).toBe(want);
  });
});

describe('remotePick', () => {
  it('tracks the remote branch unless a local one of that name exists', () => {
    expect(remotePick('origin/feature/x', [local('main')])).toEqual({ name: 'feature/x', track: true });
    expect(remotePick('origin/main', [local('main')])).toEqual({ name: 'main', track: false });
  });
});

describe('parseRefs', () => {
  it.each([
    ['HEAD -> main, origin/main, tag: v1', { isHead: true, labels: ['main', 'origin/main', 'v1'] }],
    ['HEAD', { isHead: true, labels: [] }],
    ['', { isHead: false, labels: [] }],
    [null, { isHead: false, labels: [] }],
    [' side ,  ', { isHead: false, labels: ['side'] }],
  ])('%j', (refs, want) => {
    expect(parseRefs(refs)).toEqual(want);
  });
});

describe('small rules', () => {
  it('graph column width', () => {
    expect(graphColumnWidth([])).toBe(10);
    expect(graphColumnWidth(['* ', '| * '])).toBe(40);
    expect(graphColumnWidth(['x'.repeat(50)])).toBe(200);
  });
  it('commit dialog branch', () => {
    expect(commitDialogBranch({ detached: true, detachedSha: 'abc1234', current: null })).toBe('abc1234');
    expect(commitDialogBranch({ detached: true, detachedSha: null, current: null })).toBe('detached');
    expect(commitDialogBranch({ detached: false, detachedSha: null, current: null })).toBe('(unknown)');
  });
  it('push needs a branch, a remote and unpushed commits', () => {
    const base = { detached: false, hasRemote: true, current: 'main', unpushedCount: 2 };
    expect(canPush(base)).toBe(true);
    expect(canPush({ ...base, detached: true })).toBe(false);
    expect(canPush({ ...base, hasRemote: false })).toBe(false);
    expect(canPush({ ...base, current: null })).toBe(false);
    expect(canPush({ ...base, unpushedCount: 0 })).toBe(false);
  });
  it('the task that writes a commit message', () => {
    const tasks = [
      { id: 1, last_activity_at: '2026-12-01T10:00:00Z', created_at: '2026-11-01T00:00:00Z' },
      { id: 2, last_activity_at: null, created_at: '2026-12-02T00:00:00Z' },
      { id: 3, last_activity_at: '2026-12-01T11:00:00Z', created_at: '2026-10-01T00:00:00Z' },
    ];
    expect(commitMessageTaskId(7, tasks)).toBe(7);
    // No activity yet: its creation time counts.
    expect(commitMessageTaskId(null, tasks)).toBe(2);
    expect(commitMessageTaskId(null, tasks.slice(0, 1).concat(tasks.slice(2)))).toBe(3);
    expect(commitMessageTaskId(null, [])).toBeNull();
  });
});
