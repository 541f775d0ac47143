// Rules of the group chat views that need no view: the send target, the mention chips in a
// text, the queue line's names, the palette's items, the first records drawn.
import type { GroupMessage } from '../../services/groupChats';
import type { ComposerSegment } from '../chat/segments';
import type { RosterEntry } from './api';

export const EVERYONE = '所有人';

/** The latest member reply's author still on the roster; none when nobody has spoken. */
export function defaultTarget(transcript: GroupMessage[], roster: RosterEntry[]): RosterEntry | null {
  for (let i = transcript.length - 1; i >= 0; i--) {
    const m = transcript[i]!;
    if (m.authorKind !== 'member' || !m.authorMemberId) continue;
    const hit = roster.find((r) => r.member.id === m.authorMemberId);
    if (hit) return hit;
  }
  return null;
}

export type Chip = { kind: 'member'; id: string; name: string } | { kind: 'all' };

/** What send_group_message gets from the composer's chips, or the default target without any. */
export function sendArgs(chips: Chip[], fallback: RosterEntry | null): { mentions: string[]; mentionAll: boolean } {
  const ids: string[] = [];
  for (const c of chips) if (c.kind === 'member' && !ids.includes(c.id)) ids.push(c.id);
  const mentionAll = chips.some((c) => c.kind === 'all');
  if (ids.length === 0 && !mentionAll) return { mentions: fallback ? [fallback.member.id] : [], mentionAll: false };
  return { mentions: ids, mentionAll };
}

/** The mention chips among a composer's segments, in order. */
export function composerChips(segs: readonly ComposerSegment[]): Chip[] {
  const out: Chip[] = [];
  for (const s of segs) {
    if (s.kind !== 'mention') continue;
    out.push(s.memberId === null ? { kind: 'all' } : { kind: 'member', id: s.memberId, name: s.name });
  }
  return out;
}

/** Some text that is not blank, or a segment that is neither text nor an image. */
export function canSendGroup(segs: readonly ComposerSegment[]): boolean {
  return segs.some((s) => (s.kind === 'text' ? s.text.trim() !== '' : s.kind !== 'image'));
}

/** What send_group_message gets from the composer: its text segments joined and trimmed (chips are no part of it), and the mentions. */
export function groupSendOf(segs: readonly ComposerSegment[], fallback: RosterEntry | null): { content: string; mentions: string[]; mentionAll: boolean } {
  const content = segs
    .map((s) => (s.kind === 'text' ? s.text : ''))
    .join('')
    .trim();
  return { content, ...sendArgs(composerChips(segs), fallback) };
}

const isWordChar = (ch: string | undefined) => ch !== undefined && /[\p{Alphabetic}\p{N}\-_·]/u.test(ch);

/** A text cut into plain runs and mention chips ("@所有人" or "@" and a roster name, longest first, ending at a word boundary). */
export function mentionRuns(text: string, names: string[]): Array<{ text: string; mention: boolean }> {
  const byLength = [...names].filter((n) => n !== '').sort((a, b) => b.length - a.length);
  const out: Array<{ text: string; mention: boolean }> = [];
  let plain = '';
  let i = 0;
  while (i < text.length) {
    if (text[i] === '@') {
      const rest = text.slice(i + 1);
      const hit = [EVERYONE, ...byLength].find((n) => rest.startsWith(n) && !isWordChar([...rest.slice(n.length)][0]));
      if (hit) {
        if (plain) out.push({ text: plain, mention: false });
        plain = '';
        out.push({ text: '@' + hit, mention: true });
        i += 1 + hit.length;
        continue;
      }
    }
    plain += text[i];
    i += 1;
  }
  if (plain) out.push({ text: plain, mention: false });
  return out;
}

/** The names of the queued members, ids for those no longer on the roster. */
export function queueNames(queued: string[], roster: RosterEntry[]): string {
  return queued.map((id) => roster.find((r) => r.member.id === id)?.member.name ?? id).join('、');
}

/** The palette after "@": everyone first when it matches (by its stored word or by `everyone`, the word the window shows), then the roster members whose name or description holds the query. */
export function paletteItems(query: string, roster: RosterEntry[], everyone = EVERYONE): Chip[] {
  const q = query.trim().toLowerCase();
  const out: Chip[] = [];
  if (q === '' || EVERYONE.includes(q) || everyone.toLowerCase().includes(q)) out.push({ kind: 'all' });
  for (const r of roster) {
    if (q === '' || r.member.name.toLowerCase().includes(q) || r.member.description.toLowerCase().includes(q)) {
      out.push({ kind: 'member', id: r.member.id, name: r.member.name });
    }
  }
  return out.slice(0, 50);
}

/** Where drawing starts: the third-last user message (everything when there are fewer). */
export function windowStart(transcript: GroupMessage[], userMessages = 3): number {
  let seen = 0;
  for (let i = transcript.length - 1; i >= 0; i--) {
    if (transcript[i]!.authorKind === 'user' && ++seen === userMessages) return i;
  }
  return 0;
}
