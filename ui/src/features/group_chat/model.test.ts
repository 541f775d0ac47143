import { describe, it, expect } from 'vitest';
import type { GroupMessage } from '../../services/groupChats';
import type { RosterEntry } from './api';
import { canSendGroup, defaultTarget, groupSendOf, mentionRuns, paletteItems, queueNames, sendArgs, windowStart } from './model';
import type { ComposerSegment } from '../chat/segments';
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
  it('what the composer sends: text segments only, mentions from the chips, else the default target', () => {
    const text = (t: string): ComposerSegment => ({ id: t, kind: 'text', text: t });
    const chip = (memberId: string | null, name: string): ComposerSegment => ({ id: `c-${memberId}`, kind: 'mention', memberId, name });
    const image: ComposerSegment = { id: 'i', kind: 'image', mime: 'image/png', dataBase64: '', preview: '', bytes: 1 };
    const cases: Array<{ name: string; segs: ComposerSegment[]; can: boolean; sent: ReturnType<typeof groupSendOf> }> = [
      { name: 'blank text', segs: [text('  ')], can: false, sent: { content: '', mentions: ['a'], mentionAll: false } },
      { name: 'an image alone', segs: [image, text('')], can: false, sent: { content: '', mentions: ['a'], mentionAll: false } },
      { name: 'a chip alone', segs: [chip('b', 'Annabel'), text(' ')], can: true, sent: { content: '', mentions: ['b'], mentionAll: false } },
      { name: 'text around chips', segs: [text(' go '), chip('b', 'Annabel'), text('now '), chip('b', 'Annabel')], can: true, sent: { content: 'go now', mentions: ['b'], mentionAll: false } },
      { name: 'everyone and a member', segs: [chip(null, '所有人'), text('x'), chip('a', 'Anna')], can: true, sent: { content: 'x', mentions: ['a'], mentionAll: true } },
    ];
    for (const c of cases) {
      expect(canSendGroup(c.segs), c.name).toBe(c.can);
      expect(groupSendOf(c.segs, roster[0]!), c.name).toEqual(c.sent);
    }
  });
});
