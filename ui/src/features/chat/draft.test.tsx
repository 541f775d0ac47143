import { describe, it, expect, beforeEach, vi } from 'vitest';
import { act, fireEvent, render } from '@testing-library/react';
import { FakeBridge } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import * as P from '../../services/panes';
import { DraftComposer } from './ChatView';
import { draftKey, useChat } from './store';

// A draft pane's text lives in the pane's stored draft too, so a reload or a reopened
// pane gets it back.
describe('draft composer text', () => {
  beforeEach(() => {
    new FakeBridge().install();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    useChat.setState({ composers: {} });
  });

  it('an empty composer takes the stored draft text, and edits go back into the draft', () => {
    const draft = { ...P.emptyDraft(1), segments: [{ kind: 'text', text: 'kept across reload' }] };
    useApp.setState({ locale: 'en', paneDrafts: { p1: draft } });
    const { container } = render(<DraftComposer paneId="p1" />);
    const box = container.querySelector('textarea, [contenteditable="true"]') as HTMLElement;
    expect(useChat.getState().composers[draftKey('p1')]?.map((s) => (s.kind === 'text' ? s.text : s.kind))).toEqual([
      'kept across reload',
    ]);
    expect(box).not.toBeNull();
    act(() => {
      if (box instanceof HTMLTextAreaElement) fireEvent.change(box, { target: { value: 'edited' } });
      else {
        box.textContent = 'edited';
        fireEvent.input(box);
      }
    });
    expect(useApp.getState().paneDrafts.p1!.segments).toEqual([{ kind: 'text', text: 'edited' }]);
  });

  it('a draft with no text leaves the composer untouched', () => {
    useApp.setState({ locale: 'en', paneDrafts: { p2: P.emptyDraft(1) } });
    render(<DraftComposer paneId="p2" />);
    expect(useChat.getState().composers[draftKey('p2')]).toBeUndefined();
    expect(useApp.getState().paneDrafts.p2!.undo).toEqual([]);
  });
});
