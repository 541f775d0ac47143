import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useApp } from '../../services/store';
import { useTerminalTabs } from './store';
import { toggleTerminalPanel } from './focus';
import { TerminalPanel } from './TerminalPanel';

vi.mock('./ShellView', () => ({ ShellView: () => <div data-testid="shell" /> }));
vi.mock('./api', () => ({ terminalKill: vi.fn(async () => {}) }));

const ws = { id: 1, name: 'w', path: '/w' };
const tabs = () => useTerminalTabs.getState().tabs[ws.id] ?? [];

beforeEach(() => {
  useApp.setState({ locale: 'en' });
  useApp.getState().set('terminalPanelOpen', false);
  useTerminalTabs.setState({ tabs: {}, active: {}, seq: {}, focusWanted: false, opens: 0 });
});
afterEach(cleanup);

describe('the terminal shortcut', () => {
  it('on a panel emptied by its × or by closing its last tab starts a shell', () => {
    const cases = [
      { name: "the panel's ×", empty: () => fireEvent.click(screen.getByRole('button', { name: 'Close terminal panel' })), stillOpen: false },
      { name: 'the last tab closed', empty: () => fireEvent.click(screen.getByRole('button', { name: 'Close terminal w 1' })), stillOpen: true },
    ];
    for (const c of cases) {
      useTerminalTabs.setState({ tabs: {}, active: {}, seq: {}, opens: 0 });
      useApp.getState().set('terminalPanelOpen', false);
      act(() => toggleTerminalPanel());
      const view = render(<TerminalPanel ws={ws} />);
      expect(tabs(), c.name).toHaveLength(1);
      act(() => c.empty());
      expect(tabs(), c.name).toHaveLength(0);
      expect(useApp.getState().terminalPanelOpen, c.name).toBe(c.stillOpen);

      useTerminalTabs.setState({ focusWanted: false });
      act(() => toggleTerminalPanel());
      expect(useApp.getState().terminalPanelOpen, c.name).toBe(true);
      expect(tabs(), c.name).toHaveLength(1);
      expect(screen.getAllByRole('tab'), c.name).toHaveLength(1);
      expect(useTerminalTabs.getState().focusWanted, c.name).toBe(true);
      view.unmount();
    }
  });

  it('on a panel holding a shell closes it', () => {
    act(() => toggleTerminalPanel());
    render(<TerminalPanel ws={ws} />);
    act(() => toggleTerminalPanel());
    expect(useApp.getState().terminalPanelOpen).toBe(false);
    expect(tabs()).toHaveLength(1);
  });
});
