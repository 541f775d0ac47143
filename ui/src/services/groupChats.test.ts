import { describe, it, expect } from 'vitest';
import { applyPending, applySegments, applyToRunning, mergeFetched, mirrorEvent, mirrorRecord, upsertRecord, idleStatus, type GroupMessage } from './groupChats';

const rec = (id: number, ordinal: number, over: Partial<GroupMessage> = {}): GroupMessage => ({
  id,
  groupId: 1,
  ordinal,
  authorKind: 'member',
  authorMemberId: 'a',
  content: '',
  mentions: [],
  status: null,
  createdAt: '',
  thinking: null,
  segments: null,
  ...over,
});

describe('group chat mirror', () => {
  it('upserts by id in place and lands new ids in ordinal order', () => {
    let list = upsertRecord(undefined, rec(1, 1));
    list = upsertRecord(list, rec(3, 3));
    list = upsertRecord(list, rec(2, 2));
    expect(list.map((m) => m.id)).toEqual([1, 2, 3]);
    list = [{ ...list[0]!, thinkingStartedAtMs: 5 }, ...list.slice(1)];
    list = upsertRecord(list, rec(1, 1, { content: 'new' }));
    expect(list[0]).toMatchObject({ content: 'new', thinkingStartedAtMs: 5 });
  });

  it('a fetch keeps the held running reply and the records it lacks', () => {
    const held = [rec(1, 1, { status: 'running', content: 'streamed' }), rec(9, 9)];
    const merged = mergeFetched(held, [rec(1, 1, { status: 'running', content: '' }), rec(2, 2, { content: 'x' })]);
    expect(merged.map((m) => [m.id, m.content])).toEqual([[1, 'streamed'], [2, 'x'], [9, '']]);
  });

  it('follows the run status from records and events', () => {
    let s = mirrorRecord(undefined, rec(1, 1, { status: 'running', authorMemberId: 'b' }));
    expect(s).toEqual({ running: ['b'], waiting: [], queued: [], idle: false });
    s = mirrorEvent(s, 'a', { kind: 'permission_request', request_id: 'r' });
    expect(s).toEqual({ running: ['a', 'b'], waiting: ['a'], queued: [], idle: false });
    s = mirrorEvent(s, 'a', { kind: 'interaction_resolved', request_id: 'other' });
    expect(s.waiting).toEqual([]);
    s = mirrorEvent(s, 'a', { kind: 'assistant_text', text: 'x', parentToolUseId: 'sub' });
    s = mirrorEvent(s, 'a', { kind: 'result' });
    s = mirrorRecord(s, rec(1, 1, { status: null, authorMemberId: 'b' }));
    expect(s).toEqual(idleStatus());
    expect(mirrorRecord(s, rec(2, 2, { authorKind: 'user', authorMemberId: null, status: 'running' }))).toBe(s);
  });

  it('builds live segments and the running record', () => {
    let segs = applySegments(undefined, { kind: 'assistant_text', text: 'a' });
    segs = applySegments(segs, { kind: 'assistant_text', text: 'b' });
    segs = applySegments(segs, { kind: 'tool_use', tool_use_id: 't', name: 'Bash', input: {} });
    segs = applySegments(segs, { kind: 'tool_result', tool_use_id: 'none', content: 'x' });
    expect(segs).toHaveLength(2);
    segs = applySegments(segs, { kind: 'tool_result', tool_use_id: 't', content: 'out', is_error: true });
    expect(segs[1]).toMatchObject({ status: 'err', result: 'out', isError: true });
    expect(segs[0]!.text).toBe('ab');
    // An error note ends the live reply with why it is not saved; other notes do not show.
    expect(applySegments(segs, { kind: 'system_note', text: 'fyi', level: null })).toBe(segs);
    const failed = applySegments(segs, { kind: 'system_note', text: '回复未能保存（database or disk is full）', level: 'error' });
    expect(failed[2]).toEqual({ kind: 'text', text: '\n\n⚠️ 回复未能保存（database or disk is full）', note: '回复未能保存（database or disk is full）' });
    // The member's text after the note is a run of its own: the note stays the backend's alone.
    expect(applySegments(failed, { kind: 'assistant_text', text: 'more' }).slice(2)).toEqual([failed[2], { kind: 'text', text: 'more' }]);
    const list = applyToRunning([rec(1, 1, { status: 'running' })], 'a', { kind: 'thinking', text: 'hm' }, 42);
    expect(list![0]).toMatchObject({ thinking: 'hm', thinkingStartedAtMs: 42, thinkingEndedAtMs: 42 });
    expect(applyToRunning(list, 'a', { kind: 'assistant_text', text: 'x', parentToolUseId: 'p' }, 1)).toBe(list);
  });

  it('an open interaction clears only on its own request id', () => {
    const p = applyPending(undefined, { kind: 'ask_user_question', request_id: 'q', questions: [] });
    expect(applyPending(p, { kind: 'interaction_resolved', request_id: 'other' })).toBe(p);
    expect(applyPending(p, { kind: 'interaction_resolved', request_id: 'q' })).toBeUndefined();
  });
});
