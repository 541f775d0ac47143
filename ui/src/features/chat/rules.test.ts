import { describe, it, expect, beforeEach } from 'vitest';
import { stopChoice, titleFromText } from './actions';
import { acpOptions, buildAnswers, readQuestions } from './Cards';
import type { Pending } from './model';
import { editDiffs, sendTargetOf, toolSummary } from './toolView';
import { lineDiff, parseUnified } from './DiffView';
import { contextSizeOf } from './SettingsBar';
import { attachWebElement, composerOf, convOf, flushEvents, receiveEvent, setComposer, taskKey, useChat } from './store';
import { messageTexts } from './actions';
import { taskViews, patchView, emptyView } from '../../services/taskViews';
import * as R from './reducer';
import { textSegment } from './segments';
import type { Task } from '../../services/types';

describe('stop button', () => {
  const cases = [
    { runState: 'running', rows: 1, want: 'stop' },
    { runState: 'running', rows: 0, want: 'stop' },
    { runState: 'running', rows: 2, want: 'interrupt' },
    { runState: 'waiting', rows: 1, want: 'interrupt' },
  ] as const;
  it.each(cases)('$runState with $rows rows since the turn began: $want', ({ runState, rows, want }) => {
    expect(stopChoice(runState, rows)).toBe(want);
  });
});

describe('prompt cards', () => {
  const pending = (input: unknown, toolName = 'AskUserQuestion'): Pending => ({ requestId: 'r', type: 'permission', toolName, input, questions: null, since: 0 });

  it('an ACP choice needs option ids and names, and one option that allows', () => {
    const opts = [
      { optionId: 'a', name: 'Allow once', kind: 'allow_once' },
      { optionId: 'r', name: 'Reject', kind: 'reject_once' },
    ];
    expect(acpOptions(pending({ options: opts }))?.map((o) => o.optionId)).toEqual(['a', 'r']);
    expect(acpOptions(pending({ options: [opts[1]] }))).toBeNull();
    expect(acpOptions(pending({ options: [{ optionId: 'a', kind: 'allow' }] }))).toBeNull();
    expect(acpOptions(pending({ options: opts }, 'Bash'))).toBeNull();
  });

  it('answers are keyed by question text; several values or a multi-select give a list', () => {
    const qs = readQuestions([
      { question: 'Color?', options: [{ label: 'Red' }, { label: 'Blue' }] },
      { question: 'Sizes?', multiSelect: true, options: [{ label: 'S' }, { label: 'M' }] },
      { question: 'Name?', options: [] },
      { question: 'Skipped?', options: [{ label: 'x' }] },
    ]);
    expect(buildAnswers(qs, { 'Color?': ['Red'], 'Sizes?': ['M'] }, { 'Name?': '  Ann ', 'Color?': '' })).toEqual({
      'Color?': 'Red',
      'Sizes?': ['M'],
      'Name?': 'Ann',
    });
    expect(buildAnswers(qs, { 'Color?': ['Blue'] }, { 'Color?': 'teal' })).toEqual({ 'Color?': ['Blue', 'teal'] });
  });
});

describe('palette and tools', () => {
  it('summaries, diffs and send targets', () => {
    expect(toolSummary('Bash', { command: 'ls -la' })).toBe('ls -la');
    expect(toolSummary('Edit', { file_path: '/a.ts' })).toBe('/a.ts');
    expect(toolSummary('Mystery', { x: 1, y: 'why' })).toBe('why');
    expect(editDiffs('Edit', { old_string: 'a\nb', new_string: 'a\nc' })).toEqual([
      [
        { sign: ' ', text: 'a' },
        { sign: '-', text: 'b' },
        { sign: '+', text: 'c' },
      ],
    ]);
    expect(editDiffs('MultiEdit', { edits: [{ old_string: 'x', new_string: 'y' }, {}] })).toHaveLength(2);
    expect(editDiffs('Bash', { command: 'x' })).toBeNull();
    expect(sendTargetOf('SendMessage', { to: 'main' })).toBeNull();
    expect(sendTargetOf('SendMessage', { to: 'worker' })).toBe('worker');
  });

  it('long unchanged runs are cut; unified diffs keep hunks and drop file headers', () => {
    const before = Array.from({ length: 20 }, (_, i) => `l${i}`).join('\n');
    const d = lineDiff(before, before.replace('l10', 'L10'));
    expect(d.filter((l) => l.sign === '@')).toHaveLength(2);
    expect(d.filter((l) => l.sign === '-' || l.sign === '+').map((l) => l.text)).toEqual(['l10', 'L10']);
    expect(parseUnified('diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n c\n').map((l) => l.sign)).toEqual(['@', '-', '+', ' ']);
  });

  it('context size and titles', () => {
    expect(contextSizeOf({ cli_kind: 'claude', model: 'opus' } as unknown as Task)).toBe(200_000);
    expect(contextSizeOf({ cli_kind: 'claude', model: 'sonnet[1m]' } as unknown as Task)).toBe(1_000_000);
    expect(contextSizeOf({ cli_kind: 'qoder', qoder_context_window: 409600 } as unknown as Task)).toBe(409600);
    expect(titleFromText('\n  fix the build  \nmore')).toBe('fix the build');
    expect(titleFromText('x'.repeat(50))).toBe('x'.repeat(40) + '…');
  });
});

describe('the store', () => {
  const id = 4242;
  beforeEach(() => {
    useChat.setState({ convs: {}, composers: {} });
    patchView(taskViews, id, () => ({ ...emptyView(), runState: 'running' }));
  });

  it('drops what an idle task may not receive and keeps what it may', () => {
    patchView(taskViews, id, () => ({ runState: 'idle' }));
    receiveEvent(id, { kind: 'assistant_text', text: 'late' });
    receiveEvent(id, { kind: 'system_note', text: 'kept' });
    flushEvents();
    expect(convOf(id).rows.map((r) => r.kind)).toEqual(['note']);
  });

  it('a picked web page element becomes a chip after what was typed and lands at the end of the message', () => {
    const key = taskKey(id);
    setComposer(key, [textSegment('make this blue')]);
    attachWebElement(key, { url: 'https://x/', title: 'Shop', tag: 'button', text: 'Buy', block: 'URL: https://x/\nTitle: Shop\nTag: button' });
    const segs = composerOf(key);
    expect(segs.map((s) => s.kind)).toEqual(['text', 'web_element', 'text']);
    const m = messageTexts(segs);
    expect(m.displaySegments[1]).toEqual({ kind: 'web_element', url: 'https://x/', title: 'Shop', tag: 'button', text: 'Buy', block: 'URL: https://x/\nTitle: Shop\nTag: button' });
    expect(m.parts).toEqual([{ kind: 'text', text: 'make this blue\n\n# Web page elements:\n## Element 1\nURL: https://x/\nTitle: Shop\nTag: button' }]);
    expect(m.text).toMatch(/^make this blue\[.+\]$/);
  });

  it('a withdrawn send goes back into an empty composer, not over a draft', () => {
    useChat.setState({ convs: { [id]: R.startTurn(R.emptyConversation(), { text: 'undo me', segments: [textSegment('undo me')], now: 1 }) } });
    receiveEvent(id, { kind: 'user_send_canceled', ord: 0 });
    expect(convOf(id).rows).toEqual([]);
    expect(composerOf(taskKey(id)).map((s) => (s.kind === 'text' ? s.text : s.kind))).toEqual(['undo me']);

    useChat.setState({ convs: { [id]: R.startTurn(R.emptyConversation(), { text: 'second', segments: [textSegment('second')], now: 1 }) } });
    setComposer(taskKey(id), [textSegment('my draft')]);
    receiveEvent(id, { kind: 'user_send_canceled', ord: 0 });
    expect(composerOf(taskKey(id)).map((s) => (s.kind === 'text' ? s.text : s.kind))).toEqual(['my draft']);
  });
});
