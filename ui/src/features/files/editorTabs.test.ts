import { beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import { useFileTabs } from '../../services/fileTabs';
import { handleOpenFilesChanged } from '../../services/globalEvents';
import { openFileTab, saveTab, editTabText } from './editorTabs';

let bridge: FakeBridge;
const ws = (relPath: string, worktreePath: string | null = null) =>
  ({ kind: 'file', wsId: 1, relPath, worktreePath, wsFolder: '/home/u/ws/' }) as const;
const tabs = () => useFileTabs.getState().tabs;

beforeEach(() => {
  bridge = new FakeBridge().install();
  useFileTabs.setState({ tabs: [], activeTabId: null });
});

describe('opening editor tabs', () => {
  it('the same workspace file opened twice, by two spellings, keeps one tab and loads once', async () => {
    bridge.answer('read_text', { text: 'fn main() {}\n', byteLen: 13 });
    const a = await openFileTab(ws('src/main.rs'));
    const b = await openFileTab(ws('src\\main.rs'));
    expect(a).toBe(b);
    expect(tabs()).toHaveLength(1);
    expect(bridge.called('read_text')).toHaveLength(1);
    expect(tabs()[0]).toMatchObject({ status: 'ready', text: 'fn main() {}\n', baseline: 'fn main() {}\n', language: 'rust', view: 'edit' });
  });

  it('loaders by kind: text, image as a data URL, others through the asset route', async () => {
    bridge.answer('read_text', { text: '# hi', byteLen: 4 });
    bridge.answer('workspace_abs_path', '/home/u/ws/img/a.png');
    bridge.answer('read_file_base64', { mime: '', dataBase64: 'iVBO', bytes: 3 });
    bridge.answer('preview_src', (args: Record<string, unknown>) => `/home/u/ws/${String(args.relPath)}`);
    await openFileTab(ws('README.md'));
    await openFileTab(ws('img/a.png'));
    await openFileTab(ws('docs/report.PDF'));
    expect(tabs().map((x) => [x.media, x.view, x.status])).toEqual([
      ['text', 'preview', 'ready'],
      ['image', 'edit', 'ready'],
      ['pdf', 'edit', 'ready'],
    ]);
    expect(tabs()[1]!.text).toBe('data:image/png;base64,iVBO');
    expect(tabs()[2]!.text).toMatch(/^\/asset\?path=%2Fhome%2Fu%2Fws%2Fdocs%2Freport\.PDF/);
  });

  it('old.doc is an error tab without any backend call; a binary text file shows the backend text', async () => {
    await openFileTab(ws('old.doc'));
    expect(bridge.calls).toEqual([]);
    expect(tabs()[0]).toMatchObject({ status: 'error', error: 'doc unsupported: old.doc' });
    bridge.answer('read_text', () => {
      throw 'binary file: blob.txt';
    });
    await openFileTab(ws('blob.txt'));
    expect(tabs()[1]).toMatchObject({ status: 'error', error: 'binary file: blob.txt' });
  });

  it('a worktree tab reads in the worktree and its path is the worktree path', async () => {
    bridge.answer('read_text', { text: 'x', byteLen: 1 });
    await openFileTab(ws('a.txt', '/wt/feature'));
    expect(tabs()[0]!.absPath).toBe('/wt/feature/a.txt');
    expect(bridge.called('read_text')[0]!.args).toEqual({ wsId: 1, relPath: 'a.txt', worktreePath: '/wt/feature' });
  });
});

describe('saving and changes on disk', () => {
  it('save writes only an edited tab, and a later disk change equal to it is quiet', async () => {
    bridge.answer('read_text', { text: 'a', byteLen: 1 });
    bridge.answer('write_text', null);
    const id = await openFileTab(ws('a.txt'));
    expect(await saveTab(id)).toBe(false);
    editTabText(id, 'ab');
    expect(await saveTab(id)).toBe(true);
    expect(bridge.called('write_text')[0]!.args).toEqual({ wsId: 1, relPath: 'a.txt', worktreePath: null, content: 'ab' });
    expect(tabs()[0]).toMatchObject({ text: 'ab', baseline: 'ab' });

    bridge.answer('read_text_abs', { text: 'from outside', byteLen: 12 });
    await handleOpenFilesChanged(['/home/u/ws/a.txt']);
    expect(tabs()[0]).toMatchObject({ text: 'from outside', baseline: 'from outside', pendingDisk: null });
    editTabText(id, 'mine');
    bridge.answer('read_text_abs', { text: 'theirs', byteLen: 6 });
    await handleOpenFilesChanged(['/home/u/ws/a.txt']);
    expect(tabs()[0]).toMatchObject({ text: 'mine', pendingDisk: 'theirs' });
  });

  it('a failed save keeps the edits and the baseline', async () => {
    bridge.answer('read_text', { text: 'a', byteLen: 1 });
    bridge.answer('write_text', () => {
      throw 'invalid input: parent dir does not exist: /home/u/ws';
    });
    const id = await openFileTab(ws('a.txt'));
    editTabText(id, 'changed');
    expect(await saveTab(id)).toBe(false);
    expect(tabs()[0]).toMatchObject({ text: 'changed', baseline: 'a' });
  });
});
