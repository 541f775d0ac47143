import { describe, it, expect, beforeEach, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { Composer, segmentsForBlobs, segmentsForPaths } from './Composer';
import { IMAGE_LIMIT_BYTES, textSegment, toParts, type ComposerSegment } from './segments';

const kinds = (segs: ComposerSegment[]) => segs.map((s) => (s.kind === 'text' ? `text:${s.text}` : s.kind));

// The test page's Blob lacks arrayBuffer(), which every browser has.
if (!('arrayBuffer' in Blob.prototype)) {
  Object.defineProperty(Blob.prototype, 'arrayBuffer', {
    value(this: Blob) {
      return new Promise<ArrayBuffer>((resolve, reject) => {
        const r = new FileReader();
        r.onload = () => resolve(r.result as ArrayBuffer);
        r.onerror = () => reject(r.error);
        r.readAsArrayBuffer(this);
      });
    },
  });
}

describe('attachments', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge().install();
  });

  it('a pasted image stays inline; another pasted file is stored first and becomes a chip', async () => {
    bridge.answer('save_clipboard_file', (a: Record<string, unknown>) => `/data/clip/${a.name}`);
    const png = new File([new Uint8Array([137, 80, 78, 71])], 'shot.png', { type: 'image/png' });
    const txt = new File(['hello'], 'notes.txt', { type: 'text/plain' });
    const segs = await segmentsForBlobs([png, txt]);
    expect(segs[0]).toMatchObject({ kind: 'image', mime: 'image/png', dataBase64: 'iVBORw==', bytes: 4, preview: 'data:image/png;base64,iVBORw==' });
    expect(segs[1]).toMatchObject({ kind: 'file', absPath: '/data/clip/notes.txt', name: 'notes.txt', ext: 'txt' });
    expect(bridge.called('save_clipboard_file')[0]!.args).toEqual({ name: 'notes.txt', bytes: [104, 101, 108, 108, 111] });
  });

  it('a file the backend cannot store is left out', async () => {
    const segs = await segmentsForBlobs([new File(['x'], 'a.bin', { type: 'application/octet-stream' })]);
    expect(segs).toEqual([]);
  });

  it('picked paths: images are read inline unless too large or unreadable; other files are chips', async () => {
    bridge.answer('read_file_base64', (a: Record<string, unknown>) => {
      if (a.absPath === '/w/big.jpg') return { mime: 'image/jpeg', dataBase64: '', bytes: IMAGE_LIMIT_BYTES + 1 };
      if (a.absPath === '/w/gone.gif') throw 'io error: gone';
      return { mime: 'image/png', dataBase64: 'AAAA', bytes: 3 };
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const segs = await segmentsForPaths(['/w/a.PNG', '/w/big.jpg', '/w/gone.gif', '/w/src/main.ts']);
    expect(kinds(segs)).toEqual(['image', 'file', 'file', 'file']);
    expect(segs[0]).toMatchObject({ dataBase64: 'AAAA', bytes: 3 });
    expect(segs[3]).toMatchObject({ absPath: '/w/src/main.ts', name: 'main.ts', ext: 'ts' });
    // An image splits the message's text; files are named in it.
    expect(toParts([textSegment('see '), ...segs])).toEqual([
      { kind: 'text', text: 'see ' },
      { kind: 'image', mime: 'image/png', dataBase64: 'AAAA' },
      { kind: 'text', text: '@/w/big.jpg @/w/gone.gif @/w/src/main.ts ' },
    ]);
  });
});

function Harness({ running = false, onSend, onStop }: { running?: boolean; onSend: () => void; onStop?: () => void }) {
  const [segs, setSegs] = useState<ComposerSegment[]>([textSegment('')]);
  return (
    <>
      <Composer segments={segs} onChange={setSegs} onSend={onSend} onStop={onStop} running={running} workspaceId={null} worktreePath={null} cli="claude" taskId={1} placeholder="p" dropId="t" />
      <output data-testid="kinds">{kinds(segs).join('|')}</output>
    </>
  );
}

describe('the composer', () => {
  beforeEach(() => {
    new FakeBridge().install();
  });

  it('pasting an image puts a chip at the caret, between the typed words', async () => {
    render(<Harness onSend={() => {}} />);
    const box = screen.getByTestId('composer-input') as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'before after' } });
    box.setSelectionRange(7, 7);
    fireEvent.select(box);
    const png = new File([new Uint8Array([1, 2, 3])], 'p.png', { type: 'image/png' });
    fireEvent.paste(box, { clipboardData: { files: [png] } });
    await flush();
    expect(screen.getByTestId('kinds').textContent).toBe('text:before |image|text:after');
  });

  it('Enter sends, Shift+Enter does not; while a turn runs the button stops it and Enter sends nothing', () => {
    const onSend = vi.fn();
    const onStop = vi.fn();
    const { rerender } = render(<Harness onSend={onSend} onStop={onStop} />);
    const box = screen.getByTestId('composer-input');
    fireEvent.change(box, { target: { value: 'hi' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    expect(onSend).not.toHaveBeenCalled();
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(onSend).toHaveBeenCalledTimes(1);

    rerender(<Harness onSend={onSend} onStop={onStop} running />);
    expect(screen.queryByTestId('send')).toBeNull();
    fireEvent.keyDown(screen.getByTestId('composer-input'), { key: 'Enter' });
    expect(onSend).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTestId('stop'));
    expect(onStop).toHaveBeenCalledTimes(1);
  });
});
