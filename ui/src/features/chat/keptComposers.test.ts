import { describe, it, expect } from 'vitest';
import { readKeptComposers, serializeComposers } from './keptComposers';
import type { ComposerSegment } from './segments';

const text = (t: string): ComposerSegment => ({ id: 'x', kind: 'text', text: t });

describe('kept composer texts', () => {
  it('keep what task composers hold, without drafts, blanks, images or ids', () => {
    const stored = serializeComposers({
      'task:7': [text('fix the '), { id: 'f', kind: 'file', absPath: '/w/a.ts', name: 'a.ts', ext: 'ts' }, { id: 'i', kind: 'image', mime: 'image/png', dataBase64: 'AA==', preview: '', bytes: 1 }],
      'task:8': [text('   ')],
      'draft:p1': [text('a draft keeps its own')],
    });
    expect(JSON.parse(stored!)).toEqual({ '7': [{ kind: 'text', text: 'fix the ' }, { kind: 'file', absPath: '/w/a.ts', name: 'a.ts', ext: 'ts' }] });
    expect(serializeComposers({ 'task:8': [text('')] })).toBeNull();
  });

  it.each([
    { name: 'not JSON', raw: '{', want: {} },
    { name: 'an array', raw: '[]', want: {} },
    { name: 'a task that is gone', raw: '{"99":[{"kind":"text","text":"x"}]}', want: {} },
    { name: 'unknown and broken segments', raw: '{"7":[{"kind":"image","mime":"image/png"},{"kind":"file","absPath":1},"x",{"kind":"text","text":"kept"}]}', want: { 'task:7': ['kept'] } },
  ])('read back: $name', ({ raw, want }) => {
    const got = readKeptComposers(raw, new Set([7]));
    const texts = Object.fromEntries(Object.entries(got).map(([k, v]) => [k, v.map((s) => (s.kind === 'text' ? s.text : s.kind))]));
    expect(texts).toEqual(want);
  });
});
