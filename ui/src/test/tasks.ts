import type { Task } from '../services/types';

/** A stored task row as the backend sends it: idle Claude Code task in workspace 1. */
export const makeTask = (id: number, over: Partial<Task> = {}): Task => ({
  id,
  workspace_id: 1,
  title: `t${id}`,
  status: 'idle',
  cli_kind: 'claude',
  unread: false,
  created_at: '2024-01-01T00:00:00+00:00',
  last_activity_at: null,
  pinned_at: null,
  archived_at: null,
  worktree_path: null,
  worktree_branch: null,
  ...over,
});
