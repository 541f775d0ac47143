import { describe, expect, it } from 'vitest';
import { decodeOutput, encodeInput, sizeToSend, titleFromFirstMessage } from './codec';
import { useTerminalTabs } from './store';

describe('terminal codec', () => {
  it.each([
    { name: 'ascii', text: 'ls -la\r', b64: 'bHMgLWxhDQ==' },
    { name: 'chinese', text: '你好', b64: '5L2g5aW9' },
    { name: 'empty', text: '', b64: '' },
  ])('encodes $name input as UTF-8 Base64', ({ text, b64 }) => expect(encodeInput(text)).toBe(b64));

  it('keeps output as bytes, so a split UTF-8 sequence survives two chunks', () => {
    const bytes = new TextEncoder().encode('你');
    const first = decodeOutput(btoa(String.fromCharCode(bytes[0]!, bytes[1]!)));
    const second = decodeOutput(btoa(String.fromCharCode(bytes[2]!)));
    expect(new TextDecoder().decode(new Uint8Array([...first, ...second]))).toBe('你');
  });

  it('sends a size only when it changed', () => {
    expect(sizeToSend(null, { cols: 80, rows: 24 })).toEqual({ cols: 80, rows: 24 });
    expect(sizeToSend({ cols: 80, rows: 24 }, { cols: 80, rows: 24 })).toBeNull();
    expect(sizeToSend({ cols: 80, rows: 24 }, { cols: 81, rows: 24 })).toEqual({ cols: 81, rows: 24 });
  });

  it('makes titles from the first message', () => {
    expect(titleFromFirstMessage('  fix\n\tthe   bug ')).toBe('fix the bug');
    expect(titleFromFirstMessage('   ')).toBeNull();
    expect(titleFromFirstMessage('字'.repeat(201))).toBe('字'.repeat(200) + '…');
  });
});

describe('terminal tabs', () => {
  it('numbers tabs per workspace and never reuses a number', () => {
    const s = useTerminalTabs.getState();
    const a = s.add(1, 'ws', '/w');
    const b = useTerminalTabs.getState().add(1, 'ws', '/w');
    useTerminalTabs.getState().spawned(a, 1, 'tid_1_5', 'bash');
    useTerminalTabs.getState().remove(1, b);
    useTerminalTabs.getState().add(1, 'ws', '/w');
    const tabs = useTerminalTabs.getState().tabs[1]!;
    expect(tabs.map((t) => t.displayName)).toEqual(['ws 1', 'ws 3']);
    expect(tabs[0]!.id).toBe('tid_1_5');
    expect(tabs[0]!.shellLabel).toBe('bash');
    expect(tabs[1]!.id.startsWith('pending-')).toBe(true);
  });
});

describe('first user message', () => {
  it.each([
    { name: 'segments joined', entries: [{ role: 'assistant', text: 'a' }, { role: 'user', text: 'x', segments: [{ kind: 'text', text: 'fix ' }, { kind: 'file', path: 'a' }, { kind: 'text', text: 'it' }] }], want: 'fix it' },
    { name: 'plain text', entries: [{ role: 'user', text: 'hello' }, { role: 'user', text: 'later' }], want: 'hello' },
    { name: 'none', entries: [{ role: 'assistant', text: 'a' }], want: null },
  ])('$name', async ({ entries, want }) => {
    const { firstUserText } = await import('./rename');
    expect(firstUserText(entries)).toBe(want);
  });
});

describe('link menu', () => {
  it('offers copy selection only with a selection and the side bar only for pages', async () => {
    const { linkMenu } = await import('./emulator');
    expect(linkMenu('https://example.test/a', '').map((i) => i.id)).toEqual(['copyLink', 'openInSidebar', 'openInBrowser']);
    expect(linkMenu('file:///etc/passwd', 'sel').map((i) => i.id)).toEqual(['copySelection', 'copyLink', 'openInBrowser']);
  });
});
