// The git panel's client-side rules: branch-name checks, the default commit message, the
// proposed worktree folder, remote-branch picks, ref labels and the graph column width.

export interface GitBranch {
  name: string;
  isRemote: boolean;
  upstream: string | null;
  worktreePath: string | null;
}

export interface GitWorktree {
  path: string;
  branch: string | null;
  head: string | null;
  isMain: boolean;
}

export interface GitSnapshot {
  enabled: boolean;
  current: string | null;
  detached: boolean;
  detachedSha: string | null;
  locals: GitBranch[];
  remotes: GitBranch[];
  dirtyCount: number;
  aheadCount: number;
  unpushedCount: number;
  hasUpstream: boolean;
  hasRemote: boolean;
  insertions: number;
  deletions: number;
  workingInsertions: number;
  workingDeletions: number;
  dirtyFiles: string[];
  worktrees: GitWorktree[];
  /** Outside a work tree: git's reason when the folder holds a repository it cannot read. */
  error?: string | null;
}

export type BranchNameError =
  | 'branch.empty'
  | 'branch.whitespace'
  | 'branch.invalidChars'
  | 'branch.startInvalid'
  | 'branch.endInvalid'
  | 'branch.lockSuffix'
  | 'branch.exists'
  | 'branch.existsRemote';

/** The first rule the typed name breaks, in the panel's order; null when it passes. */
export function checkBranchName(name: string, locals: GitBranch[], remotes: GitBranch[]): BranchNameError | null {
  if (name.length === 0) return 'branch.empty';
  if (/\s/.test(name)) return 'branch.whitespace';
  if (name.includes('..') || /[~^:?*[]/.test(name)) return 'branch.invalidChars';
  if (name.startsWith('-') || name.startsWith('/')) return 'branch.startInvalid';
  if (name.endsWith('-') || name.endsWith('/')) return 'branch.endInvalid';
  if (name.endsWith('.lock')) return 'branch.lockSuffix';
  if (locals.some((b) => b.name === name)) return 'branch.exists';
  if (remotes.some((b) => remoteShortName(b.name) === name)) return 'branch.existsRemote';
  return null;
}

/** A remote branch's name after its first "/" (the whole name when it has none). */
export function remoteShortName(name: string): string {
  const i = name.indexOf('/');
  return i < 0 ? name : name.slice(i + 1);
}

/** What picking a remote branch checks out: its short name, tracked unless a local one exists. */
export function remotePick(remote: string, locals: GitBranch[]): { name: string; track: boolean } {
  const name = remoteShortName(remote);
  return { name, track: !locals.some((b) => b.name === name) };
}

/** The message committed when the box is left empty. */
export function defaultCommitMessage(s: Pick<GitSnapshot, 'dirtyCount' | 'dirtyFiles' | 'workingInsertions' | 'workingDeletions'>): string {
  const n = s.dirtyCount;
  const files = s.dirtyFiles;
  const suffix = s.workingInsertions === 0 && s.workingDeletions === 0 ? '' : ` (+${s.workingInsertions} -${s.workingDeletions})`;
  let head: string;
  if (n === 1) {
    head = `update ${files[0] ?? ''}`;
  } else if (n === 2 || n === 3) {
    head = `update ${files.slice(0, n).join(', ')}`;
  } else {
    const shared = sharedFolder(files);
    head = shared ? `update ${n} files in ${shared}` : `update ${n} files`;
  }
  return head + suffix;
}

/** The longest run of leading folder names all files share, joined with "/"; "" when none. */
export function sharedFolder(files: string[]): string {
  if (files.length === 0) return '';
  let common: string[] | null = null;
  for (const f of files) {
    const folders = f.split('/').slice(0, -1);
    if (folders.length === 0) return '';
    if (common === null) {
      common = folders;
      continue;
    }
    let k = 0;
    while (k < common.length && k < folders.length && common[k] === folders[k]) k++;
    common = common.slice(0, k);
    if (common.length === 0) return '';
  }
  return (common ?? []).join('/');
}

/** The folder proposed for a new worktree of `branch` beside the main worktree. */
export function proposedWorktreeFolder(mainPath: string | null | undefined, branch: string): string {
  if (branch.length === 0) return '';
  const parts = (mainPath ?? '').split(/[/\\]/).filter((p) => p.length > 0);
  const repo = parts.length > 0 ? parts[parts.length - 1] : 'repo';
  const slug = branch.replace(/[/\\]+/g, '-').replace(/^-+|-+$/g, '');
  return `../${repo}-${slug}`;
}

export interface RefLabels {
  isHead: boolean;
  labels: string[];
}

/** The `refs` text of a commit row read into a HEAD mark and labels. */
export function parseRefs(refs: string | null): RefLabels {
  const out: RefLabels = { isHead: false, labels: [] };
  for (const raw of (refs ?? '').split(',')) {
    const piece = raw.trim();
    if (piece === '') continue;
    if (piece === 'HEAD') {
      out.isHead = true;
    } else if (piece.startsWith('HEAD -> ')) {
      out.isHead = true;
      out.labels.push(piece.slice('HEAD -> '.length));
    } else if (piece.startsWith('tag: ')) {
      out.labels.push(piece.slice('tag: '.length));
    } else {
      out.labels.push(piece);
    }
  }
  return out;
}

/** Ten pixels per character of the longest graph, between 10 and 200. */
export function graphColumnWidth(graphs: string[]): number {
  const longest = graphs.reduce((m, g) => Math.max(m, g.length), 0);
  return Math.min(200, Math.max(10, longest * 10));
}

/** The branch shown in the commit dialog. */
export function commitDialogBranch(s: Pick<GitSnapshot, 'detached' | 'detachedSha' | 'current'>): string {
  if (s.detached) return s.detachedSha ?? 'detached';
  return s.current ?? '(unknown)';
}

/** Push is possible with a branch, a remote and something unpushed. */
export function canPush(s: Pick<GitSnapshot, 'detached' | 'hasRemote' | 'current' | 'unpushedCount'>): boolean {
  return !s.detached && s.hasRemote && s.current !== null && s.unpushedCount > 0;
}

/**
 * The task whose agent writes a commit message: the active task when it belongs to the
 * workspace, else the workspace's most recently active task (its creation time when it
 * has no activity yet), else none.
 */
export function commitMessageTaskId(
  activeInWorkspace: number | null,
  workspaceTasks: Array<{ id: number; last_activity_at: string | null; created_at: string }>,
): number | null {
  if (activeInWorkspace !== null) return activeInWorkspace;
  let best: { id: number; at: number } | null = null;
  for (const task of workspaceTasks) {
    const at = Date.parse(task.last_activity_at ?? task.created_at);
    const when = Number.isNaN(at) ? -Infinity : at;
    if (best === null || when > best.at) best = { id: task.id, at: when };
  }
  return best?.id ?? null;
}

const STATUS_WORDS: Record<string, string> = {
  M: 'modified',
  A: 'added',
  D: 'deleted',
  R: 'renamed',
  C: 'copied',
  T: 'typeChanged',
  U: 'conflicted',
};

/**
 * The dictionary key of the word for a file's git status letter (porcelain "??" and an
 * untracked flag read as untracked); null for a status without one.
 */
export function statusWordKey(status: string, untracked = false): string | null {
  if (untracked || status === '??' || status === '?') return 'review.status.untracked';
  const letter = status.trim().charAt(0).toUpperCase();
  return STATUS_WORDS[letter] ? `review.status.${STATUS_WORDS[letter]}` : null;
}
