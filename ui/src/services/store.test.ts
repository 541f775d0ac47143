import {describe, expect, it, vi} from 'vitest';

import * as P from './panes';
import {createAppStore, paneHooks} from './store';
import {useToasts} from './toasts';

import type { Task } from './types';
import { currentLocale, t } from '../i18n';
import { makeTask } from '../test/tasks';

const mkTask = (id: number, ws: number): Task =>
  makeTask(id, { workspace_id: ws, cli_kind: 'codex', model: 'sonnet', effort: 'high', permission_mode: 'default' });

const fresh = () => createAppStore(null, () => 'zh');

describe('pane actions', () => {
  it('creating a ninth pane shows the soft-cap toast and creates the pane', () => {
    const store = fresh();
    useToasts.setState({ toasts: [] });
    for (let i = 0; i < 7; i++) store.getState().newDraftPane();
    expect(P.leaves(store.getState().paneLayout)).toHaveLength(8);
    expect(useToasts.getState().toasts).toHaveLength(0);
    store.getState().newDraftPane();
    expect(P.leaves(store.getState().paneLayout)).toHaveLength(9);
    expect(useToasts.getState().toasts.map((x) => x.title)).toEqual([t('panes.softCapWarn', { cap: 8 })]);
    expect(useToasts.getState().toasts[0]!.title).toContain('8');
  });

  it('a split, a restore or a dock the pane area has no room for is refused and says so', () => {
    const store = fresh();
    useToasts.setState({toasts: []});
    // Two panes side by side fit in 740 by 400 px; a third beside them, or one below, does not.
    paneHooks.paneArea = () => ({width: 740, height: 400});
    try {
      expect(store.getState().newDraftPane()).toBe(true);
      const two = store.getState().paneLayout;
      const selected = store.getState().selectedPaneId;
      const draft = store.getState().paneDrafts[selected];
      expect(store.getState().newDraftPane()).toBe(false);
      expect(store.getState().splitPane(selected, 'col')).toBe(false);
      const [a, b] = P.leaves(two);
      store.getState().dockPane(a!.id, b!.id, 'col', 'after');
      expect(store.getState().paneLayout).toBe(two);
      expect(store.getState().selectedPaneId).toBe(selected);
      expect(store.getState().paneDrafts[selected]).toBe(draft);
      const refusal = t('panes.noRoom', {width: P.PANE_MIN_WIDTH, height: P.PANE_MIN_HEIGHT});
      expect(useToasts.getState().toasts.map((x) => x.title)).toEqual([refusal, refusal, refusal]);
      // A closed pane comes back only where it fits; the stack keeps it until then.
      paneHooks.paneArea = () => ({width: 700, height: 400});
      store.getState().closePane(b!.id);
      store.getState().newDraftPane();
      paneHooks.paneArea = () => ({width: 500, height: 400});
      store.getState().closePane(store.getState().selectedPaneId);
      store.getState().restoreClosedPane();
      expect(P.leaves(store.getState().paneLayout)).toHaveLength(1);
      expect(store.getState().closedPaneStack).toHaveLength(2);
      paneHooks.paneArea = () => ({width: 700, height: 400});
      store.getState().restoreClosedPane();
      expect(P.leaves(store.getState().paneLayout)).toHaveLength(2);
      expect(store.getState().closedPaneStack).toHaveLength(1);
    } finally {
      paneHooks.paneArea = () => null;
    }
  });

  it('loading a task already open elsewhere selects that pane and leaves the layout unchanged', () => {
    const store = fresh();
    const s = store.getState();
    s.setTasks(1, [mkTask(10, 1)]);
    s.loadTaskIntoPane(s.selectedPaneId, 10);
    const first = store.getState().selectedPaneId;
    store.getState().newDraftPane();
    const before = store.getState().paneLayout;
    store.getState().loadTaskIntoPane(store.getState().selectedPaneId, 10);
    expect(store.getState().paneLayout).toBe(before);
    expect(store.getState().selectedPaneId).toBe(first);
    expect(store.getState().activeTaskId).toBe(10);
  });

  it('splitting with copy takes the task’s configuration and workspace', () => {
    const store = fresh();
    const s = store.getState();
    s.setTasks(4, [mkTask(11, 4)]);
    s.loadTaskIntoPane(s.selectedPaneId, 11);
    store.getState().splitPane(store.getState().selectedPaneId, 'row', true);
    const st = store.getState();
    const d = st.paneDrafts[st.selectedPaneId]!;
    expect(d.workspaceId).toBe(4);
    expect(d.config).toMatchObject({ model: 'sonnet', effort: 'high', permission_mode: 'default', cli_kind: 'codex', codex_effort: 'medium' });
    expect(st.activeTaskId).toBeNull();
  });

  it('eleven closes then eleven restores bring back only the last ten', () => {
    const store = fresh();
    const s = store.getState();
    s.setTasks(1, Array.from({ length: 11 }, (_, i) => mkTask(i + 1, 1)));
    for (let i = 1; i <= 11; i++) {
      store.getState().loadTaskIntoPane(store.getState().selectedPaneId, i);
      store.getState().closePane(store.getState().selectedPaneId);
    }
    for (let i = 0; i < 11; i++) store.getState().restoreClosedPane();
    const ids = P.leaves(store.getState().paneLayout)
      .map((l) => (l.content.kind === 'task' ? l.content.taskId : null))
      .filter((x) => x !== null);
    expect(ids.sort((a, b) => a! - b!)).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
  });

  it('webview overlays never go below zero', () => {
    const store = fresh();
    store.getState().popOverlay();
    store.getState().pushOverlay();
    store.getState().popOverlay();
    store.getState().popOverlay();
    expect(store.getState().webviewOverlays).toBe(0);
  });
});

describe('tour', () => {
  it('a replayed chapter ends after its last step, marked completed, without entering the next', () => {
    const store = fresh();
    store.getState().goToChapter('git');
    store.getState().nextStep();
    expect(store.getState().tourPosition).toEqual({ chapterIndex: 3, stepIndex: 1 });
    store.getState().nextStep();
    expect(store.getState().tourOpen).toBe(false);
    expect(store.getState().tourProgress.completedChapters).toEqual(['git']);
  });
  it('previous on the second chapter’s first step goes to the last step of the first', () => {
    const store = fresh();
    store.getState().startTour({ fromChapterId: 'view-code' });
    store.getState().prevStep();
    expect(store.getState().tourPosition).toEqual({ chapterIndex: 0, stepIndex: 4 });
  });
  it('previous on the very first step does nothing; an unknown chapter starts at the beginning', () => {
    const store = fresh();
    store.getState().startTour({ fromChapterId: 'nope' });
    store.getState().prevStep();
    expect(store.getState().tourPosition).toEqual({ chapterIndex: 0, stepIndex: 0 });
    store.getState().goToChapter('nope');
    expect(store.getState().tourMode).toBe('full');
  });
  it('ending resets position and mode', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = fresh();
    store.getState().goToChapter('settings');
    store.getState().nextStep();
    store.getState().endTour();
    expect(store.getState()).toMatchObject({ tourOpen: false, tourMode: 'full', tourPosition: { chapterIndex: 0, stepIndex: 0 } });
    spy.mockRestore();
  });
});

describe('draft edits', () => {
  const text = (s: string) => [{ kind: 'text', text: s }];
  it('commit, undo and redo walk the composer text; a new commit clears redo', () => {
    const store = fresh();
    const id = store.getState().selectedPaneId;
    const seg = () => store.getState().paneDrafts[id]!.segments;
    store.getState().commitDraftText(id, text('a'));
    store.getState().commitDraftText(id, text('ab'));
    expect(store.getState().paneDrafts[id]!.cursor).toBe(2);
    store.getState().undoDraftText(id);
    expect(seg()).toEqual(text('a'));
    store.getState().undoDraftText(id);
    expect(seg()).toEqual(text(''));
    const before = store.getState().paneDrafts;
    store.getState().undoDraftText(id); // nothing left to undo: nothing changes
    expect(store.getState().paneDrafts).toBe(before);
    store.getState().redoDraftText(id);
    expect(seg()).toEqual(text('a'));
    store.getState().commitDraftText(id, text('x'), 0);
    store.getState().redoDraftText(id);
    expect(seg()).toEqual(text('x'));
    expect(store.getState().paneDrafts[id]!.cursor).toBe(0);
    store.getState().resetDraftText(id);
    expect(store.getState().paneDrafts[id]).toMatchObject({ segments: text(''), undo: [], redo: [], cursor: 0 });
  });

  it('worktree, new-worktree name and configuration are set per draft; other panes are untouched', () => {
    const store = fresh();
    const first = store.getState().selectedPaneId;
    store.getState().newDraftPane();
    const second = store.getState().selectedPaneId;
    store.getState().setDraftWorkspace(second, 4);
    store.getState().setDraftWorktree(second, '/w/feature');
    store.getState().setDraftNewWorktreeName(second, 'feature-b');
    store.getState().setDraftConfig(second, { cli_kind: 'codex' });
    expect(store.getState().paneDrafts[second]).toMatchObject({ workspaceId: 4, worktreePath: '/w/feature', newWorktreeName: 'feature-b' });
    expect(store.getState().paneDrafts[second]!.config).toMatchObject({ cli_kind: 'codex', model: 'opus' });
    expect(store.getState().paneDrafts[first]).toEqual(P.emptyDraft());
    // Choosing another workspace forgets the worktree of the old one.
    store.getState().setDraftWorkspace(second, 5);
    expect(store.getState().paneDrafts[second]!.worktreePath).toBeNull();
  });

  it('the committed text is what the stored layout keeps (images left out) and what a restored pane brings back', () => {
    const store = fresh();
    const id = store.getState().selectedPaneId;
    store.getState().newDraftPane();
    store.getState().commitDraftText(id, [{ kind: 'text', text: 'fix the ' }, { kind: 'image', dataBase64: 'AAAA' }, { kind: 'text', text: 'login' }]);
    const s = store.getState();
    const stored = P.parseStoredLayout(P.serializeLayout({ tree: s.paneLayout, selectedPaneId: s.selectedPaneId, drafts: s.paneDrafts }))!;
    expect(stored.drafts[id]!.segments).toEqual([{ kind: 'text', text: 'fix the ' }, { kind: 'text', text: 'login' }]);
    store.getState().closePane(id);
    store.getState().restoreClosedPane();
    const restored = store.getState().paneDrafts[store.getState().selectedPaneId]!;
    expect(restored.segments.map((x) => x.text ?? x.kind)).toEqual(['fix the ', 'image', 'login']);
  });
});

describe('group chats in panes', () => {
  it('showing a group chat marks it read, also when a pane shows it already; the active task is cleared', async () => {
    const { useWindowData } = await import('./windowData');
    const store = fresh();
    const first = store.getState().selectedPaneId;
    store.getState().loadGroupChatIntoPane(first, 5);
    store.getState().newDraftPane();
    useWindowData.setState({ groupUnread: { 5: true, 6: true } });
    store.getState().loadGroupChatIntoPane(store.getState().selectedPaneId, 5);
    expect(store.getState().selectedPaneId).toBe(first);
    expect(P.leaves(store.getState().paneLayout).map((l) => l.content.kind)).toEqual(['groupChat', 'draft']);
    expect(useWindowData.getState().groupUnread).toEqual({ 5: false, 6: true });
    expect(store.getState().activeTaskId).toBeNull();
  });
});

describe('window language', () => {
  it('the application state tells the lookup its language', async () => {
    const { useApp } = await import('./store');
    const was = useApp.getState().locale;
    try {
      useApp.getState().setLocale('en');
      expect(currentLocale()).toBe('en');
      useApp.setState({ locale: 'zh' });
      expect(t('common.cancel')).toBe('取消');
    } finally {
      useApp.setState({ locale: was });
    }
  });
});

describe('task listing', () => {
  it('takes many answers in one change: replaced in place, new ones appended to their workspace, the index follows', () => {
    const store = fresh();
    const s = store.getState();
    s.setTasks(1, [mkTask(1, 1), mkTask(2, 1), mkTask(3, 1)]);
    s.setTasks(2, [mkTask(4, 2)]);
    const seen: number[] = [];
    const off = store.subscribe(() => seen.push(1));
    const archived = (id: number, ws: number) => ({ ...mkTask(id, ws), archived_at: '2026-01-01T00:00:00Z' });
    // Two answers for one task: the later one holds.
    s.upsertTasks([archived(2, 1), archived(4, 2), mkTask(5, 2), { ...mkTask(2, 1), title: 'last' }, mkTask(6, 3)]);
    off();
    expect(seen).toHaveLength(1);
    const st = store.getState();
    expect(st.tasksByWs[1]!.map((x) => [x.id, x.title, x.archived_at])).toEqual([
      [1, mkTask(1, 1).title, null],
      [2, 'last', null],
      [3, mkTask(3, 1).title, null],
    ]);
    expect(st.tasksByWs[2]!.map((x) => [x.id, !!x.archived_at])).toEqual([
      [4, true],
      [5, false],
    ]);
    expect(st.tasksByWs[3]!.map((x) => x.id)).toEqual([6]);
    expect(st.findTask(4)?.archived_at).toBe('2026-01-01T00:00:00Z');
    expect(st.findTask(6)?.workspace_id).toBe(3);
    expect(st.findTask(99)).toBeUndefined();
    expect(st.allTasks().map((x) => x.id)).toEqual([1, 2, 3, 4, 5, 6]);
    // A new listing of a workspace replaces what the index knew of it.
    st.setTasks(1, [mkTask(7, 1)]);
    expect(store.getState().findTask(1)).toBeUndefined();
    expect(store.getState().findTask(7)?.id).toBe(7);
    // Nothing to take makes no change.
    const before = store.getState().tasksByWs;
    store.getState().upsertTasks([]);
    expect(store.getState().tasksByWs).toBe(before);
  });
});
