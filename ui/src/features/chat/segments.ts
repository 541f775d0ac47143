// What the user composed, chip by chip, and the two lists a send carries: the display segments
// (kept with the message so every viewer shows it as written) and the content parts (what the
// agent receives). Also the short texts derived from a message, and the way back from a loaded
// history's wire segments. Pure functions: the composer and the tests share them.

export type DisplaySegment =
  | { kind: 'text'; text: string }
  | { kind: 'file'; absPath: string; name: string; ext: string }
  | { kind: 'cmd'; name: string }
  | { kind: 'image'; mime: string; dataBase64: string }
  | { kind: 'audio'; absPath: string; name: string; durationMs: number; bytes: number; transcript: string }
  | { kind: 'web_element'; url: string; title: string; tag: string; text: string; block: string };

export type MessagePart = { kind: 'text'; text: string } | { kind: 'image'; mime: string; dataBase64: string };

/**
 * A mention of a group chat member (`memberId`) or of everyone (`memberId` null), only ever made
 * by the composer in group mode; it is no part of what an agent receives.
 */
export type MentionChip = { id: string; kind: 'mention'; memberId: string | null; name: string };

/** A composer segment: a display segment with a local id; an image also keeps its preview and size. */
export type ComposerSegment =
  | MentionChip
  | ({ id: string } & Extract<DisplaySegment, { kind: 'text' }>)
  | ({ id: string } & Extract<DisplaySegment, { kind: 'file' }>)
  | ({ id: string } & Extract<DisplaySegment, { kind: 'cmd' }>)
  | ({ id: string; preview: string; bytes: number } & Extract<DisplaySegment, { kind: 'image' }>)
  | ({ id: string } & Extract<DisplaySegment, { kind: 'audio' }>)
  | ({ id: string } & Extract<DisplaySegment, { kind: 'web_element' }>);

export const IMAGE_LIMIT_BYTES = 52_428_800;
const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'avif', 'ico']);
export const WEB_HEADER = '# Web page elements:';

let counter = 0;
export const newSegmentId = (): string => `seg-${Date.now().toString(36)}-${(counter++).toString(36)}`;

/** The last path component, after the last slash or backslash. */
export function baseName(p: string): string {
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return i >= 0 ? p.slice(i + 1) : p;
}

/** Lower-case text after the last dot of the name; empty when the name has no dot. */
export function extOf(name: string): string {
  const base = baseName(name);
  const i = base.lastIndexOf('.');
  return i >= 0 ? base.slice(i + 1).toLowerCase() : '';
}

export const isImageName = (name: string): boolean => IMAGE_EXTS.has(extOf(name));

export function fileSegment(absPath: string, name = baseName(absPath)): ComposerSegment {
  return { id: newSegmentId(), kind: 'file', absPath, name, ext: extOf(name) };
}

export function textSegment(text: string): ComposerSegment {
  return { id: newSegmentId(), kind: 'text', text };
}

export function toDisplaySegments(segs: readonly ComposerSegment[]): DisplaySegment[] {
  return segs.map((s): DisplaySegment => {
    switch (s.kind) {
      case 'text':
        return { kind: 'text', text: s.text };
      case 'file':
        return { kind: 'file', absPath: s.absPath, name: s.name, ext: s.ext };
      case 'cmd':
        return { kind: 'cmd', name: s.name };
      case 'image':
        return { kind: 'image', mime: s.mime, dataBase64: s.dataBase64 };
      case 'audio':
        return { kind: 'audio', absPath: s.absPath, name: s.name, durationMs: s.durationMs, bytes: s.bytes, transcript: s.transcript };
      case 'web_element':
        return { kind: 'web_element', url: s.url, title: s.title, tag: s.tag, text: s.text, block: s.block };
      case 'mention':
        return { kind: 'text', text: `@${s.name}` };
    }
  });
}

/**
 * The content parts: adjacent non-image segments merge into one text part, images split the
 * text, and every web element lands at the end of the last text part.
 */
export function toParts(segs: readonly (ComposerSegment | DisplaySegment)[]): MessagePart[] {
  const parts: MessagePart[] = [];
  const webs: Array<Extract<DisplaySegment, { kind: 'web_element' }>> = [];
  let buf = '';
  for (const s of segs) {
    switch (s.kind) {
      case 'text':
        if (s.text !== '') buf += s.text;
        break;
      case 'file':
        buf += `@${s.absPath} `;
        break;
      case 'cmd':
        buf += `/${s.name} `;
        break;
      case 'audio':
        buf += s.transcript;
        break;
      case 'image':
        if (buf !== '') parts.push({ kind: 'text', text: buf });
        buf = '';
        parts.push({ kind: 'image', mime: s.mime, dataBase64: s.dataBase64 });
        break;
      case 'web_element':
        webs.push(s);
        break;
      case 'mention':
        break;
    }
  }
  if (webs.length > 0) {
    if (buf !== '') buf += '\n\n';
    buf += WEB_HEADER + '\n' + webs.map((w, i) => `## Element ${i + 1}\n${w.block}`).join('\n\n');
  }
  if (buf !== '') parts.push({ kind: 'text', text: buf });
  return parts;
}

/** The plain text the chat shows and copies for a message the window composed. */
export function summaryText(segs: readonly (ComposerSegment | DisplaySegment)[], imageLabel = '[图片]', webLabel = '[网页元素]'): string {
  return segs
    .map((s) => {
      switch (s.kind) {
        case 'text':
          return s.text;
        case 'image':
          return imageLabel;
        case 'file':
          return `@${s.absPath}`;
        case 'cmd':
          return `/${s.name}`;
        case 'audio':
          return s.transcript;
        case 'web_element':
          return webLabel;
        case 'mention':
          return `@${s.name}`;
      }
    })
    .join('')
    .trim();
}

/** The label of a message the window did not compose (from a bot, a device, a schedule). */
export function shortLabel(segs: readonly DisplaySegment[], imageLabel = '[图片]'): string {
  return segs
    .map((s) => {
      switch (s.kind) {
        case 'text':
          return s.text;
        case 'file':
          return `@${s.name}`;
        case 'cmd':
          return `/${s.name}`;
        case 'image':
          return imageLabel;
        case 'web_element':
          return `[${s.title || s.url}]`;
        case 'audio':
          return '';
      }
    })
    .join('');
}

/** True when the composer holds nothing worth sending. */
export function isBlank(segs: readonly ComposerSegment[]): boolean {
  return segs.every((s) => s.kind === 'text' && s.text.trim() === '');
}

// Loaded history.

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** Bytes a base64 text decodes to, or -1 when it does not decode. */
export function base64Bytes(b64: string): number {
  if (b64.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64)) return -1;
  const pad = b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0;
  return (b64.length / 4) * 3 - pad;
}

function firstLineValue(piece: string, prefix: string): string {
  for (const line of piece.split('\n')) if (line.startsWith(prefix)) return line.slice(prefix.length);
  return '';
}

function fencedTextAfterLabel(piece: string): string {
  const lines = piece.split('\n');
  const at = lines.findIndex((l) => l.trim() === 'Text:');
  if (at < 0) return '';
  let i = at + 1;
  while (i < lines.length && !lines[i]!.trim().startsWith('```')) i++;
  if (i >= lines.length) return '';
  const body: string[] = [];
  for (i = i + 1; i < lines.length && !lines[i]!.trim().startsWith('```'); i++) body.push(lines[i]!);
  return body.join('\n').trim();
}

/** A text segment that carries picked web elements splits back into text and elements. */
export function splitWebElements(text: string): DisplaySegment[] {
  const at = text.indexOf(WEB_HEADER);
  if (at < 0) return [{ kind: 'text', text }];
  const rest = text.slice(at);
  if (!/\n(URL: |Selector: )/.test(rest)) return [{ kind: 'text', text }];
  const out: DisplaySegment[] = [];
  const before = text.slice(0, at).replace(/[\r\n]+$/, '');
  if (before !== '') out.push({ kind: 'text', text: before });
  const body = rest.slice(WEB_HEADER.length).replace(/^[^\n]*\n?/, '');
  const pieces = body.split(/\n*^## Element \d+[^\n]*$/m);
  for (const raw of pieces) {
    const piece = raw.trim();
    if (piece === '') continue;
    const title = firstLineValue(piece, 'Title: ');
    out.push({
      kind: 'web_element',
      block: piece,
      url: firstLineValue(piece, 'URL: '),
      title,
      tag: firstLineValue(piece, 'Tag: '),
      text: fencedTextAfterLabel(piece) || title,
    });
  }
  return out;
}

/** Snake-case wire segments of a history entry become composer segments, field for field. */
export function fromWireSegments(wire: unknown): ComposerSegment[] {
  if (!Array.isArray(wire)) return [];
  const out: ComposerSegment[] = [];
  for (const w of wire) {
    if (typeof w !== 'object' || w === null) continue;
    const o = w as Record<string, unknown>;
    switch (o.kind) {
      case 'text':
        for (const s of splitWebElements(str(o.text))) out.push({ id: newSegmentId(), ...s } as ComposerSegment);
        break;
      case 'file':
        out.push({ id: newSegmentId(), kind: 'file', absPath: str(o.abs_path), name: str(o.name), ext: str(o.ext) });
        break;
      case 'cmd':
        out.push({ id: newSegmentId(), kind: 'cmd', name: str(o.name) });
        break;
      case 'image': {
        const data = str(o.data_base64);
        const mime = str(o.mime);
        const bytes = base64Bytes(data);
        out.push({ id: newSegmentId(), kind: 'image', mime, dataBase64: data, preview: bytes < 0 ? '' : `data:${mime};base64,${data}`, bytes: Math.max(0, bytes) });
        break;
      }
      case 'audio':
        out.push({
          id: newSegmentId(),
          kind: 'audio',
          absPath: str(o.abs_path),
          name: str(o.name),
          durationMs: num(o.duration_ms),
          bytes: num(o.bytes),
          transcript: str(o.transcript),
        });
        break;
      case 'web_element':
        out.push({ id: newSegmentId(), kind: 'web_element', url: str(o.url), title: str(o.title), tag: str(o.tag), text: str(o.text), block: str(o.block) });
        break;
    }
  }
  return out;
}

/** Camel-case display segments (events, the composer's own sends) become composer segments. */
export function fromDisplaySegments(segs: unknown): ComposerSegment[] {
  if (!Array.isArray(segs)) return [];
  const out: ComposerSegment[] = [];
  for (const s of segs) {
    if (typeof s !== 'object' || s === null) continue;
    const o = s as Record<string, unknown>;
    if (o.kind === 'image') {
      const data = str(o.dataBase64);
      const bytes = base64Bytes(data);
      out.push({ id: newSegmentId(), kind: 'image', mime: str(o.mime), dataBase64: data, preview: bytes < 0 ? '' : `data:${str(o.mime)};base64,${data}`, bytes: Math.max(0, bytes) });
    } else if (['text', 'file', 'cmd', 'audio', 'web_element'].includes(String(o.kind))) {
      out.push({ id: newSegmentId(), ...(o as DisplaySegment) } as ComposerSegment);
    }
  }
  return out;
}

// Editing the sequence.

/** Where the caret stands: in text segment `index`, at `offset`. */
export interface Caret {
  index: number;
  offset: number;
}

/**
 * Puts chips at the caret: the text segment there is split around them. Adjacent texts are
 * merged and a text segment is kept at the end, so there is always a place to type after a chip.
 */
export function insertAtCaret(segs: readonly ComposerSegment[], caret: Caret | null, chips: ComposerSegment[]): ComposerSegment[] {
  const at = caret && segs[caret.index]?.kind === 'text' ? caret : null;
  let out: ComposerSegment[];
  if (!at) {
    out = [...segs, ...chips];
  } else {
    const s = segs[at.index] as Extract<ComposerSegment, { kind: 'text' }>;
    const before = { ...s, text: s.text.slice(0, at.offset) };
    const after = textSegment(s.text.slice(at.offset));
    out = [...segs.slice(0, at.index), before, ...chips, after, ...segs.slice(at.index + 1)];
  }
  return normalize(out);
}

/** Merges adjacent text segments, drops empty texts between chips and ends with a text segment. */
export function normalize(segs: readonly ComposerSegment[]): ComposerSegment[] {
  const out: ComposerSegment[] = [];
  for (const s of segs) {
    const last = out[out.length - 1];
    if (s.kind === 'text' && last && last.kind === 'text') out[out.length - 1] = { ...last, text: last.text + s.text };
    else out.push(s);
  }
  const kept = out.filter((s, i) => !(s.kind === 'text' && s.text === '' && i < out.length - 1 && i > 0));
  if (kept.length === 0 || kept[kept.length - 1]!.kind !== 'text') kept.push(textSegment(''));
  return kept;
}

/** Removes the segment with the id, then normalizes. */
export function removeSegment(segs: readonly ComposerSegment[], id: string): ComposerSegment[] {
  return normalize(segs.filter((s) => s.id !== id));
}
