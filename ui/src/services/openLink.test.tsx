import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { FakeBridge, flush } from '../test/fakeBridge';
import { useApp } from './store';
import { useToasts } from './toasts';
import { Markdown } from '../features/chat/Markdown';

// The shell's rule for addresses that may leave the window, with its refusal text.
const REFUSAL = 'refused to open a link that is not http, https, mailto or tel';
const openerAnswer = ({ url }: Record<string, unknown>) => {
  if (!/^(https?:\/\/|mailto:|tel:)/.test(String(url))) throw REFUSAL;
  return null;
};

let bridge: FakeBridge;
let pageOpen: MockInstance<typeof window.open>;
beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.answer('plugin:opener|open_url', openerAnswer);
  useApp.setState({ locale: 'en' });
  useToasts.setState({ toasts: [] });
  pageOpen = vi.spyOn(window, 'open').mockImplementation(() => null);
});
afterEach(() => {
  cleanup();
  pageOpen.mockRestore();
});

describe('a chat link', () => {
  it('the opener refuses is not opened by the page, and the user reads why', async () => {
    const cases: Array<[string, boolean]> = [
      ['//evil.example/x', false],
      ['irc:chat.example/room', false],
      ['https://example.com/ok', true],
      ['mailto:a@b.co', true],
    ];
    for (const [href, opens] of cases) {
      useToasts.setState({ toasts: [] });
      bridge.calls = [];
      render(<Markdown text={`see [the link](${href}) here`} />);
      fireEvent.click(screen.getByText('the link'));
      await act(flush);
      expect(bridge.called('plugin:opener|open_url').map((c) => c.args.url), href).toEqual([href]);
      expect(pageOpen, href).not.toHaveBeenCalled();
      const toasts = useToasts.getState().toasts.map((x) => [x.kind, x.title, x.description]);
      expect(toasts, href).toEqual(opens ? [] : [['error', 'Failed to open the link', REFUSAL]]);
      cleanup();
    }
  });

  it('a link within the page is left to the page', async () => {
    render(<Markdown text="see [below](#part) here" />);
    fireEvent.click(screen.getByText('below'));
    await act(flush);
    expect(bridge.called('plugin:opener|open_url')).toEqual([]);
    expect(pageOpen).not.toHaveBeenCalled();
  });
});
