// The message box: text with chips (files, slash commands, images, voice, web elements) in the
// order the user put them, the slash-command and file palettes, paste and drop of files and
// images, and the send or stop button. It edits a segment list and nothing else; what a send
// does is the caller's. In group mode "@" offers the group's mentions before the files, a
// picked file goes into the text as its path, and there are no slash commands or attachments.
import { Icon } from '../../services/icons';
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { registerComposerDrop } from '../../services/drops';
import { pickPath } from '../../services/shellPlugins';
import { toast } from '../../services/toasts';
import { errorText } from '../../services/api';
import { useT } from '../../i18n/useT';
import { builtinCommandDescription } from '../../i18n';
import { useWindowData } from '../../services/windowData';
import { atQuery, filterSlashEntries, rankFiles, readFileHits, readPaletteEntries, slashBadges, slashQuery, type FileHit, type PaletteEntry } from '../files/ranking';
import { uriListPaths } from '../files/uriList';
import { shownName } from '../files/treeModel';
import { chatApi } from './api';
import {
  IMAGE_LIMIT_BYTES,
  fileSegment,
  insertAtCaret,
  isBlank,
  isImageName,
  newSegmentId,
  normalize,
  removeSegment,
  type Caret,
  type ComposerSegment,
  type MentionChip,
} from './segments';

function readBlobBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

/** Composer segments for paths the user picked or dropped: images inline, other files as chips. */
export async function segmentsForPaths(paths: string[]): Promise<ComposerSegment[]> {
  const out: ComposerSegment[] = [];
  for (const p of paths) {
    if (isImageName(p)) {
      try {
        const r = await chatApi.readFileBase64(p);
        if (r.bytes <= IMAGE_LIMIT_BYTES) {
          out.push({ id: newSegmentId(), kind: 'image', mime: r.mime, dataBase64: r.dataBase64, preview: `data:${r.mime};base64,${r.dataBase64}`, bytes: r.bytes });
          continue;
        }
      } catch (e) {
        console.error('read_file_base64 failed:', e);
      }
    }
    out.push(fileSegment(p));
  }
  return out;
}

/** Segments for files pasted or dropped from the page: images inline, others stored first. */
export async function segmentsForBlobs(files: File[]): Promise<ComposerSegment[]> {
  const out: ComposerSegment[] = [];
  for (const f of files) {
    if (f.type.startsWith('image/') && f.size <= IMAGE_LIMIT_BYTES) {
      const data = await readBlobBase64(f);
      out.push({ id: newSegmentId(), kind: 'image', mime: f.type, dataBase64: data, preview: `data:${f.type};base64,${data}`, bytes: f.size });
      continue;
    }
    try {
      const bytes = Array.from(new Uint8Array(await f.arrayBuffer()));
      const path = await chatApi.saveClipboardFile(f.name || 'pasted.bin', bytes);
      out.push(fileSegment(path, f.name || 'pasted.bin'));
    } catch (e) {
      toast.error(errorText(e));
    }
  }
  return out;
}

function AutoText({
  seg,
  index,
  last,
  placeholder,
  onChange,
  onCaret,
  onKeyDown,
  onPaste,
  autoFocus,
  register,
}: {
  seg: Extract<ComposerSegment, { kind: 'text' }>;
  index: number;
  last: boolean;
  placeholder: string;
  onChange: (text: string, caret: number) => void;
  onCaret: (c: Caret) => void;
  onKeyDown: (e: React.KeyboardEvent<HTMLTextAreaElement>, index: number) => void;
  onPaste: (e: React.ClipboardEvent) => void;
  autoFocus: boolean;
  register: (index: number, el: HTMLTextAreaElement | null) => void;
}): ReactNode {
  const ref = useRef<HTMLTextAreaElement | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // An empty box is one row high as it stands (rows 1, border-box), so it needs no
    // measuring: a composer mounted with a chat then costs the page no layout of its own.
    if (seg.text === '') {
      el.style.height = '';
      return;
    }
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, 240)}px`;
  }, [seg.text]);
  const caret = (el: HTMLTextAreaElement) => onCaret({ index, offset: el.selectionStart ?? el.value.length });
  return (
    <textarea
      ref={(el) => {
        ref.current = el;
        register(index, el);
      }}
      className={`composer-text${last ? ' last' : ''}`}
      data-testid={last ? 'composer-input' : undefined}
      rows={1}
      autoFocus={autoFocus}
      placeholder={last && index === 0 ? placeholder : undefined}
      value={seg.text}
      onChange={(e) => onChange(e.target.value, e.target.selectionStart ?? e.target.value.length)}
      onSelect={(e) => caret(e.currentTarget)}
      onClick={(e) => caret(e.currentTarget)}
      onKeyUp={(e) => caret(e.currentTarget)}
      onFocus={(e) => caret(e.currentTarget)}
      onKeyDown={(e) => onKeyDown(e, index)}
      onPaste={onPaste}
    />
  );
}

/** A mention the group-mode palette offers; picking it puts its chip into the text. */
export interface MentionOption {
  memberId: string | null;
  name: string;
  hint?: string;
}

export interface GroupMode {
  /** The mentions matching what follows "@" (at most 50 items are shown with the files). */
  mentions: (query: string) => MentionOption[];
  membersHead: string;
  filesHead: string;
  /** Filled with the composer's insert, so the caller can put chips at the caret. */
  inserter?: { current: ((chips: ComposerSegment[]) => void) | null };
}

const GROUP_PALETTE_MAX = 50;

/** The text typed after the last "@" before the caret, wherever that "@" stands. */
export function mentionQuery(segmentText: string, caret: number): { query: string; at: number } | null {
  const m = /@(\S*)$/.exec(segmentText.slice(0, caret));
  return m ? { query: m[1]!, at: caret - m[1]!.length - 1 } : null;
}

export interface ComposerProps {
  segments: ComposerSegment[];
  onChange: (segs: ComposerSegment[]) => void;
  onSend: () => void;
  /** Shown instead of the send button while a turn runs. */
  onStop?: () => void;
  running?: boolean;
  interrupting?: boolean;
  onCancel?: () => void;
  workspaceId: number | null;
  worktreePath: string | null;
  cli: string;
  taskId: number | null;
  placeholder: string;
  dropId: string;
  autoFocus?: boolean;
  footer?: ReactNode;
  sendDisabled?: boolean;
  /** The task waits for an answer to a prompt: "/" opens no command picker then. */
  awaitingAnswer?: boolean;
  group?: GroupMode;
}

type Palette = { mode: 'cmd'; index: number; query: string } | { mode: 'file'; index: number; query: string; at: number };

/** A palette row's description: a built-in's text from the dictionaries, else its own. */
function describe(e: PaletteEntry, cli: string): string {
  if (e.source === 'builtin') {
    const own = builtinCommandDescription(e.name, cli);
    if (own !== null) return own;
  }
  return e.description;
}

export function Composer(p: ComposerProps): ReactNode {
  const t = useT();
  const caret = useRef<Caret | null>(null);
  const areas = useRef(new Map<number, HTMLTextAreaElement>());
  const [palette, setPalette] = useState<Palette | null>(null);
  const [sel, setSel] = useState(0);
  const [busy, setBusy] = useState(false);
  const segsRef = useRef(p.segments);
  segsRef.current = p.segments;
  const rawCommands = useWindowData((d) => d.slashCommands);
  const commandsError = useWindowData((d) => d.commandsError);
  const rawFiles = useWindowData((d) => d.workspaceFiles);
  const entries = useMemo(() => readPaletteEntries(rawCommands), [rawCommands]);
  const files = useMemo(() => readFileHits(rawFiles), [rawFiles]);

  const insert = (chips: ComposerSegment[]) => {
    if (chips.length === 0) return;
    p.onChange(insertAtCaret(segsRef.current, caret.current, chips));
    caret.current = null;
  };

  if (p.group?.inserter) p.group.inserter.current = insert;
  const group = p.group;
  // A group's members read files themselves: dropped files become paths in the text.
  useEffect(() => {
    if (group) return;
    return registerComposerDrop(p.dropId, (paths) => void segmentsForPaths(paths).then(insert));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.dropId, !!group]);

  // What the open picker lists, from the lists the frame keeps for the active context.
  const cmdItems: PaletteEntry[] = palette?.mode === 'cmd' ? filterSlashEntries(entries, palette.query) : [];
  const mentionItems: MentionOption[] = group && palette?.mode === 'file' ? group.mentions(palette.query).slice(0, GROUP_PALETTE_MAX) : [];
  const fileRanked: { shown: FileHit[]; more: number } =
    palette?.mode === 'file'
      ? group
        ? { shown: rankFiles(files, palette.query.trim(), GROUP_PALETTE_MAX - mentionItems.length).shown, more: 0 }
        : rankFiles(files, palette.query)
      : { shown: [], more: 0 };
  const itemCount = palette?.mode === 'cmd' ? cmdItems.length : mentionItems.length + fileRanked.shown.length;

  // Opens, narrows or closes the pickers as the text or the caret changes.
  const watchPalette = (segs: ComposerSegment[], index: number, offset: number) => {
    const s = segs[index];
    if (!s || s.kind !== 'text') return setPalette(null);
    const slash = p.awaitingAnswer || group ? null : slashQuery(s.text);
    if (slash !== null) {
      setPalette({ mode: 'cmd', index, query: slash });
      setSel(0);
      return;
    }
    // A mention often follows a word without a space ("交给@Bob"), so in a group any "@" opens it.
    const at = group ? mentionQuery(s.text, offset) : atQuery(s.text, offset);
    if (at) {
      setPalette({ mode: 'file', index, query: at.query, at: at.at });
      setSel(0);
      return;
    }
    setPalette(null);
  };

  const choose = (i: number) => {
    if (!palette) return;
    const segs = segsRef.current;
    const s = segs[palette.index];
    if (!s || s.kind !== 'text') return;
    if (palette.mode === 'cmd') {
      const item = cmdItems[i];
      if (!item) return;
      const rest = s.text.slice(1 + palette.query.length);
      const replaced: ComposerSegment[] = [{ id: newSegmentId(), kind: 'cmd', name: item.name }];
      if (rest !== '') replaced.push({ id: newSegmentId(), kind: 'text', text: rest });
      p.onChange(normalize([...segs.slice(0, palette.index), ...replaced, ...segs.slice(palette.index + 1)]));
    } else {
      const end = palette.at + 1 + palette.query.length;
      const trimmed = [...segs];
      trimmed[palette.index] = { ...s, text: s.text.slice(0, palette.at) + s.text.slice(end) };
      const c = { index: palette.index, offset: palette.at };
      const mention = mentionItems[i];
      const item = fileRanked.shown[i - mentionItems.length];
      if (mention) {
        const chip: MentionChip = { id: newSegmentId(), kind: 'mention', memberId: mention.memberId, name: mention.name };
        p.onChange(insertAtCaret(trimmed, c, [chip]));
      } else if (item && group) {
        trimmed[palette.index] = { ...s, text: s.text.slice(0, palette.at) + item.relPath + ' ' + s.text.slice(end) };
        p.onChange(normalize(trimmed));
      } else if (item) {
        void segmentsForPaths([item.absPath]).then((chips) => p.onChange(insertAtCaret(trimmed, c, chips)));
      } else {
        return;
      }
    }
    setPalette(null);
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>, index: number) => {
    if (e.nativeEvent.isComposing) return;
    if (palette && itemCount > 0) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = itemCount;
        setSel((s) => (s + (e.key === 'ArrowDown' ? 1 : n - 1)) % n);
        return;
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        choose(sel);
        return;
      }
    }
    if (e.key === 'Escape') {
      if (palette) setPalette(null);
      else p.onCancel?.();
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      if (!p.running && !p.sendDisabled) p.onSend();
      return;
    }
    if (e.key === 'Backspace' && e.currentTarget.selectionStart === 0 && e.currentTarget.selectionEnd === 0 && index > 0) {
      const prev = segsRef.current[index - 1];
      if (prev && prev.kind !== 'text') {
        e.preventDefault();
        p.onChange(removeSegment(segsRef.current, prev.id));
      }
    }
  };

  const onPaste = (e: React.ClipboardEvent) => {
    if (group) return;
    // A list of file URIs first (what file managers put there), then files, then plain text.
    const data = e.clipboardData;
    const uris = typeof data?.getData === 'function' ? uriListPaths(data.getData('text/uri-list')) : [];
    if (uris.length > 0) {
      e.preventDefault();
      setBusy(true);
      void segmentsForPaths(uris)
        .then(insert)
        .finally(() => setBusy(false));
      return;
    }
    const list = Array.from(e.clipboardData?.files ?? []);
    if (list.length === 0) return;
    e.preventDefault();
    setBusy(true);
    void segmentsForBlobs(list)
      .then(insert)
      .finally(() => setBusy(false));
  };

  const onDrop = (e: React.DragEvent) => {
    if (group) return;
    const list = Array.from(e.dataTransfer?.files ?? []);
    if (list.length === 0) return;
    e.preventDefault();
    setBusy(true);
    void segmentsForBlobs(list)
      .then(insert)
      .finally(() => setBusy(false));
  };

  const attach = async () => {
    const path = await pickPath({ directory: false, multiple: false }, async (label) => window.prompt(label) ?? null, t('chat.composer.pickFile'));
    if (path) insert(await segmentsForPaths([path]));
  };

  const blank = useMemo(() => isBlank(p.segments), [p.segments]);
  const lastText = p.segments.length - 1;
  return (
    <div className="composer" data-tour="composer" data-drop-target="composer" data-composer-id={p.dropId} onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      {palette?.mode === 'cmd' ? (
        <ul className="palette" role="listbox" data-testid="palette" data-mode="cmd">
          {cmdItems.length === 0 ? (
            <li className="palette-empty muted small">{entries.length === 0 && commandsError ? commandsError : t('composer.cmdNoMatch')}</li>
          ) : (
            cmdItems.map((it, i) => {
              const [origin, kind] = slashBadges(it);
              const desc = describe(it, p.cli);
              return (
                <li key={it.id} className={i === sel ? 'on' : ''} role="option" aria-selected={i === sel} data-testid="palette-cmd" onMouseDown={(e) => (e.preventDefault(), choose(i))}>
                  <strong>/{it.name}</strong>
                  {it.argHint ? <span className="palette-hint muted small">{it.argHint}</span> : null}
                  <span className="palette-badge">{origin}</span>
                  <span className="palette-badge">{kind}</span>
                  <span className="palette-desc muted small">{desc || t('composer.cmdNoDescription')}</span>
                </li>
              );
            })
          )}
        </ul>
      ) : palette?.mode === 'file' && group && itemCount > 0 ? (
        <ul className="palette" role="listbox" data-testid="palette" data-mode="mention">
          {mentionItems.map((it, i) => (
            <li key={it.memberId ?? '*'} className={i === sel ? 'on' : ''} role="option" aria-selected={i === sel} data-testid={it.memberId === null ? 'palette-mention-all' : 'palette-member'} onMouseDown={(e) => (e.preventDefault(), choose(i))}>
              {it.memberId !== null && (i === 0 || mentionItems[i - 1]!.memberId === null) ? <span className="palette-head muted small">{group.membersHead}</span> : null}
              <strong>@{it.name}</strong>
              {it.hint ? <span className="palette-desc muted small">{it.hint}</span> : null}
            </li>
          ))}
          {fileRanked.shown.map((it, k) => {
            const i = mentionItems.length + k;
            return (
              <li key={it.absPath} className={i === sel ? 'on' : ''} role="option" aria-selected={i === sel} data-testid="palette-file" onMouseDown={(e) => (e.preventDefault(), choose(i))}>
                {k === 0 ? <span className="palette-head muted small">{group.filesHead}</span> : null}
                <strong>{shownName(it.name)}</strong> <span className="palette-desc muted small">{shownName(it.relPath)}</span>
              </li>
            );
          })}
        </ul>
      ) : palette?.mode === 'file' && !group && fileRanked.shown.length > 0 ? (
        <ul className="palette" role="listbox" data-testid="palette" data-mode="file">
          {fileRanked.shown.map((it, i) => (
            <li key={it.absPath} className={i === sel ? 'on' : ''} role="option" aria-selected={i === sel} data-testid="palette-file" onMouseDown={(e) => (e.preventDefault(), choose(i))}>
              <strong>{shownName(it.name)}</strong> <span className="palette-desc muted small">{shownName(it.relPath)}</span>
            </li>
          ))}
          {fileRanked.more > 0 ? <li className="palette-more muted small">{t('composer.fileMore', { n: fileRanked.more })}</li> : null}
        </ul>
      ) : null}
      <div className="composer-box" onClick={(e) => e.target === e.currentTarget && areas.current.get(lastText)?.focus()}>
        {p.segments.map((s, i) =>
          s.kind === 'text' ? (
            <AutoText
              key={s.id}
              seg={s}
              index={i}
              last={i === lastText}
              placeholder={p.placeholder}
              autoFocus={!!p.autoFocus && i === lastText}
              register={(idx, el) => (el ? areas.current.set(idx, el) : areas.current.delete(idx))}
              onCaret={(c) => (caret.current = c)}
              onChange={(text, offset) => {
                const next = p.segments.map((x, j) => (j === i ? { ...s, text } : x));
                caret.current = { index: i, offset };
                p.onChange(next);
                watchPalette(next, i, offset);
              }}
              onKeyDown={onKeyDown}
              onPaste={onPaste}
            />
          ) : (
            <span key={s.id} className={`chip chip-${s.kind}`} title={s.kind === 'file' || s.kind === 'audio' ? s.absPath : s.kind === 'web_element' ? s.block : undefined}>
              {s.kind === 'image' ? (
                <img src={s.preview} alt={s.mime} className="chip-thumb" />
              ) : s.kind === 'file' ? (
                `@${s.name}`
              ) : s.kind === 'cmd' ? (
                `/${s.name}`
              ) : s.kind === 'mention' ? (
                `@${s.name}`
              ) : s.kind === 'audio' ? (
                <>
                  <Icon name="mic" size={12} /> {s.name}
                </>
              ) : (
                `[${s.title || s.url}]`
              )}
              <button className="chip-x" aria-label={t('common.remove')} onClick={() => p.onChange(removeSegment(p.segments, s.id))}>
                <Icon name="close" size={12} />
              </button>
            </span>
          ),
        )}
      </div>
      <div className="composer-bar">
        {group ? null : (
          <button className="icon-btn" title={t('chat.composer.attach')} aria-label={t('chat.composer.attach')} onClick={() => void attach()}>
            <Icon name="paperclip" />
          </button>
        )}
        {busy ? <span className="muted small">{t('chat.loading')}</span> : null}
        <span className="spacer" />
        {p.footer}
        {p.onCancel ? (
          <button className="btn small" onClick={p.onCancel}>
            {t('common.cancel')}
          </button>
        ) : null}
        {p.running && p.onStop ? (
          <button className="btn small stop" data-testid="stop" disabled={p.interrupting} onClick={p.onStop}>
            {p.interrupting ? t('chat.composer.interrupting') : t('chat.composer.stop')}
          </button>
        ) : (
          <button className="btn-primary small" data-testid="send" disabled={blank || p.sendDisabled} onClick={p.onSend}>
            {t('chat.composer.send')}
          </button>
        )}
      </div>
    </div>
  );
}
