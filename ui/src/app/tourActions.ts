// What the tour's code chapter opens by itself: the file tree of the tour's workspace in the
// left column, then one of its files in the file panel, then that file in its editor. The
// workspace is the one the user works in (the task or draft of the selected pane), else the
// example, else the first one.
import { api } from '../services/api';
import { useApp } from '../services/store';
import { useWindowData } from '../services/windowData';
import type { Workspace } from '../services/types';
import { openFileTab, setTabView } from '../features/files/editorTabs';
import { readFileHits } from '../features/files/ranking';
import { activeWorkspaceId } from './effects';

async function tourWorkspace(): Promise<Workspace | null> {
  const st = useApp.getState();
  const active = activeWorkspaceId();
  const byId = st.workspaces.find((w) => w.id === active);
  if (byId) return byId;
  try {
    const example = await api.getExampleWorkspacePath();
    const found = st.workspaces.find((w) => w.path === example);
    if (found) return found;
  } catch (e) {
    console.error('get_example_workspace_path failed:', e);
  }
  return st.workspaces[0] ?? null;
}

/** The file to show: the README when the workspace has one, else its first listed file. */
export function tourFile(listed: unknown, wsPath: string): string {
  const hits = readFileHits(listed).filter((f) => f.absPath.startsWith(wsPath));
  const readme = hits.find((f) => /^readme(\.md)?$/i.test(f.relPath));
  return (readme ?? hits[0])?.relPath ?? 'README.md';
}

export async function openTourFileTree(): Promise<void> {
  const ws = await tourWorkspace();
  if (ws) useApp.getState().setFilesView(ws.id);
}

export async function openTourFile(edit: boolean): Promise<void> {
  const ws = await tourWorkspace();
  if (!ws) return;
  const st = useApp.getState();
  const task = st.activeTaskId !== null ? st.findTask(st.activeTaskId) : undefined;
  const worktreePath = task?.workspace_id === ws.id ? (task.worktree_path ?? null) : null;
  const id = await openFileTab({ kind: 'file', wsId: ws.id, relPath: tourFile(useWindowData.getState().workspaceFiles, ws.path), worktreePath, wsFolder: ws.path });
  if (edit) setTabView(id, 'edit');
}
