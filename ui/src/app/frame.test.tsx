import { describe, it, expect, beforeEach, vi } from 'vitest';
import { render, screen, act, fireEvent } from '@testing-library/react';
import { FakeBridge, flush } from '../test/fakeBridge';
import { useApp } from '../services/store';
import { useToasts, toast } from '../services/toasts';
import { ConfirmProvider } from './ConfirmDialog';
import { useConfirm, type ConfirmRequest } from '../services/confirm';
import { frameShortcut, startLayoutSaving } from './effects';
import { readRaw, writeRaw } from '../services/prefs';
import { reorderWorkspaces, removeWorkspace } from '../services/actions';
import * as P from '../services/panes';
import type { Task, Workspace } from '../services/types';
import { makeTask } from '../test/tasks';
import { EnvVarsEditor } from './GeneralRows';

let bridge: FakeBridge;
const ws = (id: number, name: string): Workspace => ({ id, name, path: `/p/${name}` });
const mkTask = (id: number, wsId: number): Task => makeTask(id, { workspace_id: wsId });

beforeEach(() => {
  bridge = new FakeBridge().install();
  useToasts.setState({ toasts: [] });
  const layout = P.initialLayout();
  useApp.setState({
    locale: 'zh',
    view: 'workspace',
    filesWsId: null,
    workspaces: [ws(1, 'one'), ws(2, 'two'), ws(3, 'three')],
    tasksByWs: { 2: [mkTask(20, 2)] },
    paneLayout: layout.tree,
    selectedPaneId: layout.selectedPaneId,
    paneDrafts: layout.drafts,
    activeTaskId: null,
    filePanelOpen: false,
    deepSearchOpen: false,
    openFilePaletteOpen: false,
  });
});

describe('keyboard shortcuts', () => {
  const press = (init: KeyboardEventInit, target: Element = document.body) => {
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    Object.defineProperty(e, 'target', { value: target });
    frameShortcut(e);
    return e;
  };
  const composer = () => {
    const box = document.createElement('div');
    box.setAttribute('data-composer-id', 'draft-x');
    const area = document.createElement('textarea');
    box.appendChild(area);
    document.body.appendChild(box);
    return area;
  };

  it.each([
    { name: 'Ctrl+Shift+F opens deep search', init: { key: 'F', ctrlKey: true, shiftKey: true }, inComposer: false, field: 'deepSearchOpen', want: true },
    { name: 'Ctrl+Shift+F inside a composer is the composer’s', init: { key: 'F', ctrlKey: true, shiftKey: true }, inComposer: true, field: 'deepSearchOpen', want: false },
    { name: 'Ctrl+P inside a composer opens the palette too', init: { key: 'p', ctrlKey: true }, inComposer: true, field: 'openFilePaletteOpen', want: true },
    { name: 'Ctrl+P opens the palette with a workspace', init: { key: 'p', metaKey: true }, inComposer: false, field: 'openFilePaletteOpen', want: true },
  ] as const)('$name', ({ init, inComposer, field, want }) => {
    const s = useApp.getState();
    s.setDraftWorkspace(s.selectedPaneId, 1);
    const e = press(init, inComposer ? composer() : document.body);
    expect(useApp.getState()[field]).toBe(want);
    expect(e.defaultPrevented).toBe(want);
  });

  it('Escape closes the dialog on top through its dismiss control or its backdrop, and leaves one that has neither', () => {
    const closed: string[] = [];
    const dialog = (name: string, how: 'dismiss' | 'backdrop' | 'none', disabled = false) => {
      const back = document.createElement('div');
      back.className = 'modal-backdrop';
      if (how === 'backdrop') back.addEventListener('mousedown', (e) => e.target === back && closed.push(name));
      const inner = document.createElement('div');
      const btn = document.createElement('button');
      if (how === 'dismiss') btn.setAttribute('data-dismiss', '');
      btn.disabled = disabled;
      btn.addEventListener('click', () => closed.push(name));
      inner.appendChild(btn);
      back.appendChild(inner);
      document.body.appendChild(back);
      return back;
    };
    const a = dialog('under', 'backdrop');
    const b = dialog('commit', 'dismiss');
    press({ key: 'Escape' });
    expect(closed).toEqual(['commit']);
    b.remove();
    press({ key: 'Escape' });
    expect(closed).toEqual(['commit', 'under']);
    a.remove();
    const c = dialog('answer-me', 'none');
    const d = dialog('busy', 'dismiss', true);
    press({ key: 'Escape' });
    d.remove();
    press({ key: 'Escape' });
    c.remove();
    expect(closed).toEqual(['commit', 'under']);
    // A key the dialog already took is not taken twice.
    const e2 = dialog('palette', 'backdrop');
    const handled = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    handled.preventDefault();
    frameShortcut(handled);
    e2.remove();
    expect(closed).toEqual(['commit', 'under']);
  });

  it('Ctrl+N adds a draft pane, but not with Shift or Alt', () => {
    press({ key: 'n', ctrlKey: true, shiftKey: true });
    press({ key: 'n', ctrlKey: true, altKey: true });
    expect(P.leaves(useApp.getState().paneLayout)).toHaveLength(1);
    press({ key: 'n', ctrlKey: true });
    expect(P.leaves(useApp.getState().paneLayout)).toHaveLength(2);
  });

  it('Ctrl+K opens the search except in archive view or the files view', () => {
    useApp.setState({ archiveView: true, sidebarSearchOpen: false, sidebarCollapsed: true });
    press({ key: 'k', ctrlKey: true });
    expect(useApp.getState().sidebarSearchOpen).toBe(false);
    useApp.setState({ archiveView: false, view: 'files' });
    press({ key: 'k', ctrlKey: true });
    expect(useApp.getState().sidebarSearchOpen).toBe(false);
    useApp.setState({ view: 'workspace' });
    press({ key: 'k', ctrlKey: true });
    expect(useApp.getState()).toMatchObject({ sidebarSearchOpen: true, sidebarCollapsed: false });
  });
});

function Asker({ onReady }: { onReady: (f: (r: ConfirmRequest) => Promise<boolean>) => void }) {
  onReady(useConfirm());
  return null;
}

describe('confirmation dialog', () => {
  it('resolves true on confirm, false on cancel, and a second question answers the first with false', async () => {
    let ask: (r: ConfirmRequest) => Promise<boolean> = () => Promise.resolve(false);
    render(
      <ConfirmProvider>
        <Asker onReady={(f) => (ask = f)} />
      </ConfirmProvider>,
    );
    let first!: Promise<boolean>;
    act(() => void (first = ask({ title: 'First?' })));
    let second!: Promise<boolean>;
    act(() => void (second = ask({ title: 'Second?', confirmText: 'Yes', tone: 'danger' })));
    await expect(first).resolves.toBe(false);
    expect(screen.getByRole('alertdialog', { name: 'Second?' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
    await expect(second).resolves.toBe(true);
    let third!: Promise<boolean>;
    act(() => void (third = ask({ title: 'Third?' })));
    fireEvent.keyDown(screen.getByRole('alertdialog', { name: 'Third?' }), { key: 'Escape' });
    await expect(third).resolves.toBe(false);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('toasts', () => {
  it('a loading toast is replaced in place by a later toast with the same id', () => {
    toast.info('before');
    const id = toast.loading('saving…', 'save-1');
    toast.info('after');
    toast.success('saved', undefined, id);
    expect(useToasts.getState().toasts.map((x) => [x.kind, x.title])).toEqual([
      ['info', 'before'],
      ['success', 'saved'],
      ['info', 'after'],
    ]);
  });
});

describe('workspace actions', () => {
  it('a reorder is shown at once; when saving fails the toast shows and the server’s order returns', async () => {
    bridge.answer('list_workspaces', [ws(1, 'one'), ws(2, 'two'), ws(3, 'three')]);
    const names = () => useApp.getState().workspaces.map((w) => w.name);
    const done = reorderWorkspaces([3, 1, 2]);
    expect(names()).toEqual(['three', 'one', 'two']);
    await done;
    expect(bridge.called('reorder_workspaces')[0]!.args).toEqual({ orderedIds: [3, 1, 2] });
    expect(useToasts.getState().toasts.map((x) => x.title)).toEqual(['工作区排序保存失败，已恢复为服务器顺序']);
    expect(names()).toEqual(['one', 'two', 'three']);
  });

  it('removing asks first (danger); the active task’s pane closes, the files view returns to the workspace view', async () => {
    bridge.answer('remove_workspace', null).answer('list_workspaces', [ws(1, 'one'), ws(3, 'three')]);
    const s = useApp.getState();
    s.loadTaskIntoPane(s.selectedPaneId, 20);
    useApp.setState({ view: 'files', filesWsId: 2 });
    const asked: ConfirmRequest[] = [];
    await removeWorkspace(ws(2, 'two'), async (r) => (asked.push(r), false));
    expect(bridge.called('remove_workspace')).toHaveLength(0);
    await removeWorkspace(ws(2, 'two'), async (r) => (asked.push(r), true));
    expect(asked[0]).toEqual({
      title: '移除工作区',
      description: '确定移除工作区「two」吗？该工作区下的所有任务记录将被删除（不影响磁盘历史文件）。',
      tone: 'danger',
    });
    expect(bridge.called('remove_workspace')[0]!.args).toEqual({ workspaceId: 2 });
    expect(useApp.getState()).toMatchObject({ view: 'workspace', activeTaskId: null });
    expect(P.leaves(useApp.getState().paneLayout).map((l) => l.content.kind)).toEqual(['draft']);
    expect(useApp.getState().workspaces.map((w) => w.name)).toEqual(['one', 'three']);
    expect(useApp.getState().tasksByWs[2]).toBeUndefined();
    await flush();
  });

  it('a failed removal keeps the workspace’s tasks and says so', async () => {
    bridge.answer('remove_workspace', () => {
      throw 'io error: disk I/O error';
    });
    bridge.answer('list_workspaces', [ws(1, 'one'), ws(2, 'two'), ws(3, 'three')]);
    const before = useApp.getState().tasksByWs[2];
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await removeWorkspace(ws(2, 'two'), async () => true);
    err.mockRestore();
    expect(useApp.getState().tasksByWs[2]).toEqual(before);
    expect(useToasts.getState().toasts.map((x) => [x.title, x.description])).toEqual([['移除工作区失败', 'io error: disk I/O error']]);
  });
});

describe('layout saving', () => {
  it('saves 400 ms after the last change, and a change still waiting when the page goes away', () => {
    vi.useFakeTimers();
    const stop = startLayoutSaving();
    try {
      writeRaw('pane-layout', null);
      useApp.setState({ layoutHydrated: true });
      const s = useApp.getState();
      s.setDraftWorkspace(s.selectedPaneId, 1);
      vi.advanceTimersByTime(399);
      expect(readRaw('pane-layout')).toBeNull();
      vi.advanceTimersByTime(1);
      expect(readRaw('pane-layout')).toContain('"workspaceId":1');

      s.setDraftWorkspace(s.selectedPaneId, 2);
      vi.advanceTimersByTime(100);
      window.dispatchEvent(new Event('pagehide'));
      expect(readRaw('pane-layout')).toContain('"workspaceId":2');
    } finally {
      stop();
      vi.useRealTimers();
      writeRaw('pane-layout', null);
    }
  });
});

describe('environment variables on the General page', () => {
  it('values start masked; each row shows and hides its own, and the marks follow a removal', async () => {
    bridge
      .answer('get_env_vars', [
        { key: 'API_TOKEN', value: 'sk-secret' },
        { key: 'OTHER', value: 'plain' },
      ])
      .answer('set_env_vars', null);
    render(<EnvVarsEditor />);
    await act(() => flush());
    const values = () => screen.getAllByLabelText('值') as HTMLInputElement[];
    const shows = () => screen.getAllByTestId('env-value-show');
    expect(values().map((v) => [v.value, v.type])).toEqual([
      ['sk-secret', 'password'],
      ['plain', 'password'],
    ]);
    expect(shows().map((b) => b.getAttribute('aria-label'))).toEqual(['显示明文', '显示明文']);

    fireEvent.click(shows()[1]!);
    expect(values().map((v) => v.type)).toEqual(['password', 'text']);
    expect(shows()[1]!.getAttribute('aria-label')).toBe('隐藏明文');
    fireEvent.click(shows()[1]!);
    expect(values().map((v) => v.type)).toEqual(['password', 'password']);

    // Shown second row, then the first row removed: the shown one is still the OTHER row.
    fireEvent.click(shows()[1]!);
    fireEvent.click(screen.getAllByLabelText('删除')[0]!);
    await act(() => flush());
    expect(values().map((v) => [v.value, v.type])).toEqual([['plain', 'text']]);
    expect(bridge.called('set_env_vars').at(-1)?.args).toEqual({ list: [{ key: 'OTHER', value: 'plain' }] });
  });
});
