import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useContextMenu } from '../../services/contextMenu';
import { useWindowData } from '../../services/windowData';
import { FileTree } from './FileTree';

// A small workspace on a fake disk: folders map to their entries' names.
let disk: Record<string, string[]>;
let clipboard: { paths: string[]; cut: boolean };
let bridge: FakeBridge;

const entries = (rel: string) =>
  (disk[rel] ?? []).map((name) => {
    const relPath = rel ? `${rel}/${name}` : name;
    return { name, relPath, isDir: relPath in disk, isIgnored: false };
  });

beforeEach(() => {
  useApp.setState({ locale: 'en' });
  disk = { '': ['docs', 'src'], docs: ['notes.md'], src: ['main.rs'] };
  clipboard = { paths: [], cut: false };
  bridge = new FakeBridge()
    .answer('list_workspace_dir', (a: Record<string, unknown>) => entries(a.relPath as string))
    .answer('clipboard_has_files', () => clipboard.paths.length > 0)
    .answer('workspace_abs_path', (a: Record<string, unknown>) => `/ws/${a.relPath as string}`)
    .answer('clipboard_write_files', (a: Record<string, unknown>) => {
      clipboard = { paths: a.paths as string[], cut: a.cut as boolean };
      return null;
    })
    .answer('paste_files_into', (a: Record<string, unknown>) => {
      const into = a.targetRel as string;
      for (const p of clipboard.paths) {
        const rel = p.slice('/ws/'.length);
        const from = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
        const name = rel.slice(rel.lastIndexOf('/') + 1);
        disk[into] = [...(disk[into] ?? []), name];
        if (clipboard.cut) disk[from] = disk[from]!.filter((n) => n !== name);
      }
      if (clipboard.cut) clipboard = { paths: [], cut: false };
      return [];
    })
    .install();
});

const row = (rel: string) => document.querySelector(`[data-testid="file-tree-row"][data-path="${rel}"]`);

describe('file tree paste', () => {
  it.each([
    { name: 'the keys', viaMenu: false },
    { name: 'the menu', viaMenu: true },
  ])('a cut pasted through $name before the clipboard read after the cut answers still re-lists the source folder', async ({ viaMenu }) => {
    // The read the cut starts answers only after the paste has been asked for; later reads at once.
    let release: (() => void) | null = null;
    let reads = 0;
    bridge.answer('clipboard_read_files', () => {
      reads++;
      const now = { ...clipboard };
      if (reads === 1) return new Promise((r) => (release = () => r(now)));
      return now;
    });
    render(<FileTree wsId={1} wsFolder="/ws" worktreePath={null} />);
    await act(flush);
    fireEvent.click(row('docs')!);
    fireEvent.click(row('src')!);
    await act(flush);
    fireEvent.click(row('docs/notes.md')!);
    const tree = screen.getByRole('tree');
    fireEvent.keyDown(tree, { key: 'x', ctrlKey: true });
    await act(flush);
    expect(clipboard).toEqual({ paths: ['/ws/docs/notes.md'], cut: true });

    if (viaMenu) {
      fireEvent.contextMenu(row('src')!);
      await act(flush);
      const item = useContextMenu.getState().items.find((i) => i.id === 'paste');
      act(() => void item!.run!());
    } else {
      fireEvent.click(row('src/main.rs')!);
      fireEvent.keyDown(tree, { key: 'v', ctrlKey: true });
    }
    await act(flush);
    expect(row('src/notes.md')).not.toBeNull();
    expect(row('docs/notes.md')).toBeNull();
    act(() => release?.());
    await act(flush);
    expect(row('docs/notes.md')).toBeNull();
  });
});

describe('file tree refresh', () => {
  it('lists the expanded folders again and rescans the file list of the active workspace, keeping a failure as its error', async () => {
    const s = useApp.getState();
    useApp.setState({ activeTaskId: null, paneDrafts: { ...s.paneDrafts, [s.selectedPaneId]: { ...s.paneDrafts[s.selectedPaneId], workspaceId: 1, worktreePath: '/wt' } as never } });
    const hit = { relPath: 'docs/new.md', name: 'new.md', absPath: '/wt/docs/new.md' };
    bridge.answer('refresh_files', () => [hit]);
    render(<FileTree wsId={1} wsFolder="/ws" worktreePath={null} />);
    await act(flush);
    fireEvent.click(row('docs')!);
    await act(flush);
    disk.docs = ['notes.md', 'new.md'];
    useWindowData.setState({ workspaceFiles: [], filesError: 'old' });

    fireEvent.click(screen.getByRole('button', { name: 'Refresh the file tree' }));
    await act(flush);
    expect(bridge.called('refresh_files').map((c) => c.args)).toEqual([{ workspaceId: 1, worktreePath: '/wt' }]);
    expect(bridge.called('list_files')).toEqual([]);
    expect(row('docs/new.md')).not.toBeNull();
    expect(useWindowData.getState()).toMatchObject({ workspaceFiles: [hit], filesError: null });

    bridge.answer('refresh_files', () => {
      throw 'io error: store locked';
    });
    fireEvent.click(screen.getByRole('button', { name: 'Refresh the file tree' }));
    await act(flush);
    expect(useWindowData.getState()).toMatchObject({ workspaceFiles: [hit], filesError: 'io error: store locked' });
  });
});
