import { describe, it, expect } from 'vitest';
import type { GroupMessage } from '../../services/groupChats';
import type { RosterEntry } from './api';
import { defaultTarget, mentionRuns, paletteItems, queueNames, sendArgs, windowStart } from './model';
import { validRelayLimit } from './ManageDialog';

const entry = (id: string, name: string, description = ''): RosterEntry => ({
  groupId: 1,
  member: { id, name, description, cliKind: 'claude', model: '', effort: '', providerId: '', permissionMode: 'default', avatarEmoji: '', createdAt: '' },
  position: 0,
  lastSeenOrdinal: 0,
  hiddenTaskId: null,
});
const msg = (authorKind: GroupMessage['authorKind'], author: string | null): GroupMessage => ({
  id: 0, groupId: 1, ordinal: 0, authorKind, authorMemberId: author, content: '', mentions: [], status: null, createdAt: '', thinking: null, segments: null,
});

describe('group chat view rules', () => {
  const roster = [entry('a', 'Anna', 'reviews'), entry('b', 'Annabel')];
  it('the default target is the latest replying member still on the roster', () => {
    expect(defaultTarget([msg('member', 'a'), msg('member', 'gone'), msg('user', null)], roster)?.member.id).toBe('a');
    expect(defaultTarget([msg('user', null)], roster)).toBeNull();
    expect(sendArgs([], roster[0]!)).toEqual({ mentions: ['a'], mentionAll: false });
    expect(sendArgs([], null)).toEqual({ mentions: [], mentionAll: false });
    expect(sendArgs([{ kind: 'member', id: 'b', name: 'Annabel' }, { kind: 'member', id: 'b', name: 'Annabel' }, { kind: 'all' }], roster[0]!)).toEqual({ mentions: ['b'], mentionAll: true });
  });
  it('mention chips: longest name first, at a word boundary', () => {
    expect(mentionRuns('hi @Annabel, @Anna!', ['Anna', 'Annabel'])).toEqual([
      { text: 'hi ', mention: false },
      { text: '@Annabel', mention: true },
      { text: ', ', mention: false },
      { text: '@Anna', mention: true },
      { text: '!', mention: false },
    ]);
    expect(mentionRuns('@Annabelle @所有人们 @所有人', ['Anna', 'Annabel']).filter((r) => r.mention).map((r) => r.text)).toEqual(['@所有人']);
  });
  it('palette, queue line, window and relay limit', () => {
    expect(paletteItems('', roster).map((c) => (c.kind === 'all' ? 'all' : c.id))).toEqual(['all', 'a', 'b']);
    expect(paletteItems('REV', roster).map((c) => (c.kind === 'all' ? 'all' : c.id))).toEqual(['a']);
    expect(paletteItems('所有', roster)[0]).toEqual({ kind: 'all' });
    expect(queueNames(['b', 'x'], roster)).toBe('Annabel、x');
    const t = [msg('user', null), msg('member', 'a'), msg('user', null), msg('user', null), msg('user', null), msg('member', 'a')];
    expect(windowStart(t)).toBe(2);
    expect(windowStart(t.slice(0, 2))).toBe(0);
    for (const [v, ok] of [['0', false], ['100', false], ['2.5', false], ['1', true], ['99', true], [' 7 ', true]] as const) expect(validRelayLimit(v), v).toBe(ok);
  });
});
