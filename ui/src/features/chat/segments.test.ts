import { describe, it, expect } from 'vitest';
import * as S from './segments';
import type { ComposerSegment } from './segments';

const text = (t: string): ComposerSegment => S.textSegment(t);
const file = (p: string): ComposerSegment => S.fileSegment(p);
const cmd = (name: string): ComposerSegment => ({ id: S.newSegmentId(), kind: 'cmd', name });
const image = (mime = 'image/png', data = 'iVBO'): ComposerSegment => ({ id: S.newSegmentId(), kind: 'image', mime, dataBase64: data, preview: 'data:', bytes: 3 });
const audio = (transcript: string): ComposerSegment => ({ id: S.newSegmentId(), kind: 'audio', absPath: '/r/v.wav', name: 'v.wav', durationMs: 1200, bytes: 10, transcript });
const web = (n: number, title = `T${n}`): ComposerSegment => ({
  id: S.newSegmentId(),
  kind: 'web_element',
  url: `https://x/${n}`,
  title,
  tag: 'div',
  text: `t${n}`,
  block: `URL: https://x/${n}\nTitle: ${title}\nTag: div`,
});

describe('parts', () => {
  const cases: Array<{ name: string; segs: ComposerSegment[]; parts: S.MessagePart[] }> = [
    {
      name: 'text, file chip, text and image give one text part and the image',
      segs: [text('look at '), file('/w/src/a.ts'), text('please'), image()],
      parts: [
        { kind: 'text', text: 'look at @/w/src/a.ts please' },
        { kind: 'image', mime: 'image/png', dataBase64: 'iVBO' },
      ],
    },
    {
      name: 'two web elements and no text give one text part with both headings',
      segs: [web(1), web(2)],
      parts: [{ kind: 'text', text: '# Web page elements:\n## Element 1\nURL: https://x/1\nTitle: T1\nTag: div\n\n## Element 2\nURL: https://x/2\nTitle: T2\nTag: div' }],
    },
    {
      name: 'web elements land after the last text, behind a blank line',
      segs: [web(1), text('fix this'), image(), text('and that')],
      parts: [
        { kind: 'text', text: 'fix this' },
        { kind: 'image', mime: 'image/png', dataBase64: 'iVBO' },
        { kind: 'text', text: 'and that\n\n# Web page elements:\n## Element 1\nURL: https://x/1\nTitle: T1\nTag: div' },
      ],
    },
    { name: 'images alone have no text part', segs: [image('image/gif', 'R0'), image()], parts: [{ kind: 'image', mime: 'image/gif', dataBase64: 'R0' }, { kind: 'image', mime: 'image/png', dataBase64: 'iVBO' }] },
    { name: 'command, audio transcript and empty text', segs: [cmd('review'), text(''), audio('hello')], parts: [{ kind: 'text', text: '/review hello' }] },
    { name: 'an empty composer gives no part', segs: [text('')], parts: [] },
  ];
  it.each(cases)('$name', ({ segs, parts }) => {
    expect(S.toParts(segs)).toEqual(parts);
  });
});

describe('display segments and texts', () => {
  const segs = [text(' hi '), file('/w/a.TS'), cmd('fix'), image(), audio('said'), web(1, '')];

  it('copies every segment in order, without local ids and previews', () => {
    const d = S.toDisplaySegments(segs);
    expect(d.map((s) => s.kind)).toEqual(['text', 'file', 'cmd', 'image', 'audio', 'web_element']);
    expect(d[1]).toEqual({ kind: 'file', absPath: '/w/a.TS', name: 'a.TS', ext: 'ts' });
    expect(d[3]).toEqual({ kind: 'image', mime: 'image/png', dataBase64: 'iVBO' });
    for (const s of d) expect(Object.keys(s)).not.toContain('id');
    expect(Object.keys(d[3]!)).not.toContain('preview');
  });

  it('summary text and short label', () => {
    expect(S.summaryText(segs)).toBe('hi @/w/a.TS/fix[图片]said[网页元素]');
    // A web element with an empty title shows its url in the label.
    expect(S.shortLabel(S.toDisplaySegments(segs))).toBe(' hi @a.TS/fix[图片][https://x/1]');
  });
});

describe('history segments', () => {
  it('reads the snake-case wire form field for field; bad base64 keeps the data without a preview', () => {
    const segs = S.fromWireSegments([
      { kind: 'image', mime: 'image/png', data_base64: 'iVBORw==' },
      { kind: 'image', mime: 'image/png', data_base64: '%%%' },
      { kind: 'audio', abs_path: '/a.wav', name: 'a.wav', duration_ms: 5, bytes: 9, transcript: 'x' },
      { kind: 'bogus' },
    ]);
    expect(segs).toHaveLength(3);
    expect(segs[0]).toMatchObject({ kind: 'image', dataBase64: 'iVBORw==', bytes: 4 });
    expect(segs[0]!.kind === 'image' && segs[0]!.preview).toBe('data:image/png;base64,iVBORw==');
    expect(segs[1]).toMatchObject({ kind: 'image', dataBase64: '%%%', preview: '', bytes: 0 });
    expect(segs[2]).toMatchObject({ kind: 'audio', absPath: '/a.wav', durationMs: 5 });
  });

  it('splits a text that carries picked web elements back into text and elements', () => {
    const sent = S.toParts([text('fix it'), web(1), web(2)])[0]!;
    const back = S.splitWebElements((sent as { text: string }).text);
    expect(back.map((s) => s.kind)).toEqual(['text', 'web_element', 'web_element']);
    expect(back[0]).toEqual({ kind: 'text', text: 'fix it' });
    expect(back[2]).toMatchObject({ url: 'https://x/2', title: 'T2', tag: 'div', text: 'T2', block: 'URL: https://x/2\nTitle: T2\nTag: div' });
  });

  it('takes an element’s text from the fenced block after "Text:"', () => {
    const [el] = S.splitWebElements('# Web page elements:\nURL: u\nTitle: t\nText:\n```\n  Buy now \n```');
    expect(el).toMatchObject({ kind: 'web_element', url: 'u', text: 'Buy now' });
  });

  it('leaves a text alone when the header has no URL or Selector line after it', () => {
    const s = 'notes\n# Web page elements:\nnothing here';
    expect(S.splitWebElements(s)).toEqual([{ kind: 'text', text: s }]);
  });
});

describe('editing the sequence', () => {
  it('a chip splits the text at the caret and a text box stays after it', () => {
    const segs = [text('hello world')];
    const out = S.insertAtCaret(segs, { index: 0, offset: 6 }, [file('/a.txt')]);
    expect(out.map((s) => (s.kind === 'text' ? s.text : s.kind))).toEqual(['hello ', 'file', 'world']);
    const end = S.insertAtCaret([text('x')], null, [cmd('c')]);
    expect(end.map((s) => (s.kind === 'text' ? s.text : s.kind))).toEqual(['x', 'cmd', '']);
  });

  it('removing a chip merges the texts around it', () => {
    const segs = S.normalize([text('a'), file('/f'), text('b')]);
    const out = S.removeSegment(segs, segs[1]!.id);
    expect(out.map((s) => (s.kind === 'text' ? s.text : s.kind))).toEqual(['ab']);
  });

  it('image names by extension, case-insensitive', () => {
    expect(['a.PNG', 'b.jpeg', 'c.ico', 'd.avif'].every(S.isImageName)).toBe(true);
    expect(['a.svg', 'b', 'dir.png/file'].some(S.isImageName)).toBe(false);
  });
});
