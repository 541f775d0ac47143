// A code checkpoint that could not be taken: the backend's event marks its message, the row
// says so with the reason, and the edit box offers nothing to roll back to; a comparison that
// fails shows its error rather than "no changes".
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import '../../app/i18n';
import '../agents/register';
import { emptyConversation, type Row } from './model';
import * as R from './reducer';
import { RowContext, RowView, type RowCtx } from './Rows';
import { EditPanel } from './ChatView';
import { textSegment } from './segments';
import { confirmAsker } from '../../services/confirm';

const t: R.Translate = (k) => k;
const o = { t, now: 9000 };
const ctx: RowCtx = { taskId: 3, canRewrite: true, running: false, checkpointStamp: 'a', onEdit: () => {} };
const REASON = 'git command failed: error: unable to create temporary file: Not a directory';
const setLocale = (locale: 'zh' | 'en') => useApp.setState({ locale });

type UserRow = Extract<Row, { kind: 'user' }>;

/** Two messages of a live conversation; the second one's checkpoint failed. */
function conversation(): UserRow[] {
  let c = emptyConversation();
  c = R.startTurn(c, { text: 'first', segments: [textSegment('first')], now: 1 });
  c = R.applyEvent(c, { kind: 'result', is_error: false }, o);
  c = R.startTurn(c, { text: 'second', segments: [textSegment('second')], now: 2 });
  const before = c;
  c = R.applyEvent(c, { kind: 'checkpoint_failed', ord: 1, reason: REASON }, o);
  expect(c.version).toBe(before.version + 1);
  // An ordinal the conversation has no message of changes nothing.
  expect(R.applyEvent(c, { kind: 'checkpoint_failed', ord: 7, reason: REASON }, o)).toBe(c);
  return c.rows.filter((r): r is UserRow => r.kind === 'user');
}

describe('a code checkpoint that could not be taken', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge().install();
    bridge.answer('list_code_checkpoint_ordinals', [0]);
    useApp.setState({ codeCheckpointsEnabled: true });
  });
  afterEach(() => cleanup());

  it('marks only its own message', () => {
    const [first, second] = conversation();
    expect(first!.checkpointError).toBeUndefined();
    expect(second!.checkpointError).toBe(REASON);
  });

  it.each([
    ['en', 'The code checkpoint of this message could not be taken: ', 'Nothing to roll back to: the code checkpoint of this message could not be taken ('],
    ['zh', '此消息的代码快照未能保存：', '没有可回滚的代码：此消息的代码快照未能保存（'],
  ])('%s: the message says why, and its edit box has nothing to roll back to', async (lang, note, nothing) => {
    setLocale(lang as 'zh' | 'en');
    const [first, second] = conversation();
    render(
      <RowContext.Provider value={ctx}>
        <RowView row={first!} />
        <RowView row={second!} />
      </RowContext.Provider>,
    );
    await act(flush);
    const shown = screen.getAllByTestId('checkpoint-failed');
    expect(shown).toHaveLength(1);
    expect(shown[0]!.textContent).toBe(note + REASON);
    cleanup();

    render(<EditPanel taskId={3} row={second!} cli="claude" workspaceId={null} worktreePath={null} onClose={() => {}} />);
    await act(flush);
    expect(screen.getByTestId('edit-no-checkpoint').textContent).toBe(nothing + REASON + (lang === 'zh' ? '）' : ')'));
    expect((screen.getByRole('checkbox') as HTMLInputElement).disabled).toBe(true);
  });

  it('an edit box of a message with a checkpoint offers it; one without says there is none', async () => {
    setLocale('en');
    const [first, second] = conversation();
    render(<EditPanel taskId={3} row={first!} cli="claude" workspaceId={null} worktreePath={null} onClose={() => {}} />);
    await act(flush);
    expect(screen.queryByTestId('edit-no-checkpoint')).toBeNull();
    expect((screen.getByRole('checkbox') as HTMLInputElement).disabled).toBe(false);
    cleanup();
    // After a reload the reason is gone, the missing checkpoint is not.
    render(<EditPanel taskId={3} row={{ ...second!, checkpointError: undefined }} cli="claude" workspaceId={null} worktreePath={null} onClose={() => {}} />);
    await act(flush);
    expect(screen.getByTestId('edit-no-checkpoint').textContent).toBe('Nothing to roll back to: this message has no code checkpoint');
  });

  it('a comparison the backend refuses shows its error, not "no changes"', async () => {
    setLocale('en');
    bridge.answer('list_code_checkpoint_ordinals', [0, 1]);
    bridge.answer('code_checkpoint_diff_files', () => {
      throw 'not found: no code checkpoint for ordinal 1';
    });
    const [, second] = conversation();
    render(
      <RowContext.Provider value={{ ...ctx, checkpointStamp: 'b' }}>
        <RowView row={{ ...second!, checkpointError: undefined }} />
      </RowContext.Provider>,
    );
    await act(flush);
    fireEvent.click(screen.getByRole('button', { name: 'Code changes since' }));
    await act(flush);
    expect(screen.getByTestId('checkpoint-files-failed').textContent).toBe('The code changes could not be read: not found: no code checkpoint for ordinal 1');
    expect(screen.queryByText('No code changes since')).toBeNull();
  });
});

// The backend answers in a restore's direction (a file made since is "D", its lines deletions);
// the message's own view reads it as what changed since, the edit box as what the restore does.
describe('the code changed since a message', () => {
  const WIRE_FILES = [
    { path: 'new.txt', status: 'D', insertions: 0, deletions: 2, isUntracked: false },
    { path: 'gone.txt', status: 'A', insertions: 1, deletions: 0, isUntracked: false },
  ];
  const WIRE_DIFF = 'diff --git a/new.txt b/new.txt\ndeleted file mode 100644\nindex 5626abf..0000000\n--- a/new.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-made\n-since\n';
  let bridge: FakeBridge;
  let detach: () => void;
  beforeEach(() => {
    bridge = new FakeBridge().install();
    bridge.answer('list_code_checkpoint_ordinals', [0]);
    bridge.answer('code_checkpoint_diff_files', WIRE_FILES);
    bridge.answer('code_checkpoint_file_diff', WIRE_DIFF);
    useApp.setState({ codeCheckpointsEnabled: true });
    detach = confirmAsker.attachDialog();
  });
  afterEach(() => {
    detach();
    cleanup();
  });

  it.each([
    ['en', 'Code changes since', ['Added new.txt +2 -0', 'Deleted gone.txt +0 -1'], 'Rolling back will:', ['Delete new.txt', 'Bring back gone.txt']],
    ['zh', '此后的代码变更', ['新增 new.txt +2 -0', '已删除 gone.txt +0 -1'], '回滚将：', ['删除 new.txt', '恢复 gone.txt']],
  ])('%s: a file made since reads as added under the message, and as deleted by the rollback', async (lang, button, since, will, undo) => {
    setLocale(lang as 'zh' | 'en');
    const [first] = conversation();
    render(
      <RowContext.Provider value={{ ...ctx, checkpointStamp: `since-${lang}` }}>
        <RowView row={first!} />
      </RowContext.Provider>,
    );
    await act(flush);
    fireEvent.click(screen.getByRole('button', { name: button }));
    await act(flush);
    const list = screen.getByTestId('checkpoint-files');
    expect([...list.querySelectorAll('li')].map((li) => li.textContent)).toEqual(since);
    fireEvent.click(screen.getByRole('button', { name: /new\.txt/ }));
    await act(flush);
    expect([...list.querySelectorAll('pre.diff .diff-add')].map((d) => d.textContent)).toEqual(['+made', '+since']);
    expect(list.querySelectorAll('pre.diff .diff-del')).toHaveLength(0);
    cleanup();

    render(<EditPanel taskId={3} row={first!} cli="claude" workspaceId={null} worktreePath={null} onClose={() => {}} />);
    await act(flush);
    fireEvent.click(screen.getByRole('checkbox'));
    await act(flush);
    confirmAsker.answer(true);
    await act(flush);
    const files = screen.getByTestId('rollback-files');
    expect(files.firstElementChild!.textContent).toBe(will);
    expect([...files.querySelectorAll('li')].map((li) => li.textContent)).toEqual(undo);
  });
});
