import { describe, it, expect } from 'vitest';
import { readStoredTabs, serializeTabs } from './keptTabs';
import type { FileTab } from '../../services/fileTabs';

const tab = (id: string, over: Partial<FileTab>): FileTab => ({ id, wsId: 1, relPath: 'a.md', absPath: '/w/a.md', status: 'ready', baseline: 'b', text: 't', pendingDisk: null, deletedOnDisk: false, error: null, ...over });

describe('kept file tabs', () => {
  it('keep where each tab reads from and which is active, not its text', () => {
    const raw = serializeTabs([tab('file:/w/a.md', { worktreePath: '/wt' }), tab('file:/x/b.txt', { wsId: null, relPath: null, absPath: '/x/b.txt' })], 'file:/x/b.txt');
    expect(raw).not.toContain('"t"');
    expect(readStoredTabs(raw)).toEqual({
      tabs: [
        { wsId: 1, relPath: 'a.md', absPath: '/w/a.md', worktreePath: '/wt' },
        { wsId: null, relPath: null, absPath: '/x/b.txt', worktreePath: null },
      ],
      active: 'file:/x/b.txt',
    });
    // An active id that is no tab reads as none.
    expect(JSON.parse(serializeTabs([tab('file:/w/a.md', {})], 'browser:1')).active).toBeNull();
  });

  it.each([
    { name: 'nothing stored', raw: null },
    { name: 'not JSON', raw: 'x' },
    { name: 'no list', raw: '{"tabs":3}' },
  ])('read nothing from $name', ({ raw }) => {
    expect(readStoredTabs(raw)).toEqual({ tabs: [], active: null });
  });

  it('drop a tab with half a workspace reference or no path', () => {
    const raw = JSON.stringify({ tabs: [{ wsId: 1, absPath: '/w/a' }, { relPath: 'a', absPath: '/w/a' }, { wsId: 1, relPath: 'a' }, { absPath: '/ok' }], active: 5 });
    expect(readStoredTabs(raw)).toEqual({ tabs: [{ wsId: null, relPath: null, absPath: '/ok', worktreePath: null }], active: null });
  });
});
