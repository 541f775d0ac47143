import { describe, it, expect, beforeEach, vi, afterEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useFileTabs } from '../../services/fileTabs';
import { composerOf, draftKey } from '../chat/store';
import { BrowserView, BrowserTabEntries, POLL_MS } from './BrowserView';
import { openBrowserTab, useBrowserTabs, ACTIVE_PREFIX } from './store';

let bridge: FakeBridge;

function Panel() {
  const active = useFileTabs((f) => f.activeTabId);
  const id = active?.startsWith(ACTIVE_PREFIX) ? active.slice(ACTIVE_PREFIX.length) : null;
  return (
    <div>
      <BrowserTabEntries />
      {id ? <BrowserView key={id} id={id} /> : null}
    </div>
  );
}

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  bridge = new FakeBridge().install();
  useApp.setState({ locale: 'en', activeTaskId: null, selectedPaneId: 'p1' });
  useBrowserTabs.setState({ tabs: [] });
  useFileTabs.setState({ tabs: [], activeTabId: null });
});
afterEach(() => vi.useRealTimers());

const pageMessages = (msgs: unknown[]) => {
  const queue = msgs.map((m) => JSON.stringify(m));
  bridge.answer('browser_pull', () => queue.shift() ?? null);
};

describe('browser tab view', () => {
  it('shows the headless refusal as text and makes no further calls', async () => {
    bridge.answer('plugin:webview|create_webview', () => {
      throw 'no window in headless mode: browser tabs need the desktop window';
    });
    render(<Panel />);
    act(() => void openBrowserTab('https://example.com/'));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toContain('Browser tabs need the desktop window');
    expect(screen.getByRole('alert').textContent).toContain('no window in headless mode');
    await act(async () => void vi.advanceTimersByTime(POLL_MS * 3));
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:webview|create_webview']);
  });

  it('creates the view over its area, polls it, and treats page messages as text', async () => {
    bridge.answer('plugin:webview|create_webview', null).answer('browser_inject', null).answer('browser_set_visible', null);
    const evil = '<img src=x onerror="window.__pwned=1">';
    pageMessages([
      { t: 'nav', url: 'https://example.com/', title: evil, histLen: 1 },
      { t: 'el', payload: { url: 'https://example.com/', title: evil, tag: 'b', text: evil, block: 'Tag: b\n' + evil } },
      { t: 'open', url: 'javascript:alert(1)' },
      { t: 'open', url: 'https://example.com/next' },
    ]);
    const { container } = render(<Panel />);
    act(() => void openBrowserTab('https://example.com/'));
    await act(flush);
    const create = bridge.called('plugin:webview|create_webview')[0]!.args as { options: { label: string; url: string } };
    const id = useBrowserTabs.getState().tabs[0]!.id;
    expect(create.options.label).toBe(`browser-${id}`);
    expect(create.options.url).toBe('https://example.com/');

    for (let i = 0; i < 4; i++) await act(async () => void vi.advanceTimersByTime(POLL_MS));
    await act(flush);
    // The title is the tab's name, as text.
    expect(screen.getAllByTestId('browser-tab')[0]!.textContent).toContain(evil);
    expect(container.querySelector('img')).toBeNull();
    // The picked element went to the selected pane's composer as a chip.
    const chip = composerOf(draftKey('p1')).find((s) => s.kind === 'web_element');
    expect(chip).toMatchObject({ kind: 'web_element', text: evil, tag: 'b' });
    // javascript: opened nothing; the https address opened a second tab.
    const tabs = useBrowserTabs.getState().tabs;
    expect(tabs.map((x) => x.url)).toEqual(['https://example.com/', 'https://example.com/next']);
    expect(useFileTabs.getState().activeTabId).toBe(ACTIVE_PREFIX + tabs[1]!.id);
    expect(bridge.called('browser_pull').every((c) => c.args.tabId === id)).toBe(true);
    expect(bridge.called('browser_set_visible')[0]!.args).toMatchObject({ tabId: id, visible: false });
  });

  it('shows a refused address as text and keeps the tab', async () => {
    bridge.answer('plugin:webview|create_webview', null).answer('browser_inject', null).answer('browser_set_visible', null).answer('browser_pull', null);
    bridge.answer('browser_navigate', (a: Record<string, unknown>) => {
      throw `bad url: scheme file: is not opened in a tab (only http, https and about:blank) ${String(a.url)}`;
    });
    render(<Panel />);
    act(() => void openBrowserTab('https://example.com/'));
    await act(flush);
    const address = screen.getByTestId('browser-address') as HTMLInputElement;
    fireEvent.change(address, { target: { value: 'file:///etc/passwd' } });
    fireEvent.keyDown(address, { key: 'Enter' });
    await act(flush);
    expect(screen.getByTestId('browser-error').textContent).toMatch(/^bad url: scheme file:/);
    expect(useBrowserTabs.getState().tabs[0]!.url).toBe('https://example.com/');
  });
});
