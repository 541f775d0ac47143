// The shared frame of the agents' settings pages: the box and title the settings window and the
// browser tests find, the loading line, the missing-CLI card, and one action at a time.
import { describe, it, expect, beforeEach, vi } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { useRef, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import { AgentCliMissing, AgentPage, AgentPageLoading, AgentTabs, useAgentAction, useAgentLoad } from './AgentPage';

beforeEach(() => {
  useToasts.setState({ toasts: [] });
  useApp.setState({ locale: 'en' });
});

describe('AgentPage', () => {
  it.each([
    { family: 'pi' as const, category: 'dependenciesPi' },
    { family: 'hermes' as const, category: 'dependenciesHermes' },
    { family: 'dsh' as const, category: 'dependenciesDsh' },
  ])('$family: the box carries the family class and the category test id', ({ family, category }) => {
    render(
      <AgentPage family={family} title="T" titleTestId={`${family}-title`} version=" v1.2" data={{ 'data-pi-section': 'all' }}>
        <p>body</p>
      </AgentPage>,
    );
    const box = screen.getByTestId(`settings-page-${category}`);
    expect(box.className).toBe(`settings-page ${family}-page`);
    expect(box.getAttribute('data-pi-section')).toBe('all');
    const h1 = screen.getByTestId(`${family}-title`);
    expect(h1.textContent).toBe('T v1.2');
    expect(h1.querySelector(`span.${family}-version`)?.textContent).toBe(' v1.2');
    expect(box.lastElementChild?.textContent).toBe('body');
  });

  it('a title without a version or test id is the bare heading', () => {
    render(<AgentPage family="dsh" title="DeepSeek Harness" version={null} />);
    const h1 = screen.getByRole('heading', { level: 1 });
    expect(h1.outerHTML).toBe('<h1>DeepSeek Harness</h1>');
  });
});

describe('AgentTabs', () => {
  it("labels each tab with the family's text, marks the open one and switches on a click", () => {
    const onTab = vi.fn();
    render(<AgentTabs family="dsh" tabs={['plugins', 'presets'] as const} tab="plugins" onTab={onTab} />);
    expect(screen.getByRole('tablist').className).toBe('dsh-tabs');
    const open = screen.getByTestId('dsh-tab-plugins');
    expect([open.className, open.getAttribute('aria-selected'), open.textContent]).toEqual(['dsh-tab on', 'true', 'Plugins']);
    const other = screen.getByTestId('dsh-tab-presets');
    expect([other.className, other.getAttribute('aria-selected')]).toEqual(['dsh-tab', 'false']);
    fireEvent.click(other);
    expect(onTab).toHaveBeenCalledWith('presets');
  });
});

describe('AgentPageLoading', () => {
  it('shows the loading line until a failure, then the failure with its test id', () => {
    const { rerender } = render(<AgentPageLoading family="pi" failure={null} loadingText="Loading…" />);
    expect(screen.getByText('Loading…').className).toBe('set-desc');
    rerender(<AgentPageLoading family="pi" failure="broken" loadingText="Loading…" failureClass="set-desc pi-error" />);
    const p = screen.getByTestId('pi-load-failed');
    expect(p.textContent).toBe('broken');
    expect(p.className).toBe('set-desc pi-error');
    expect(screen.queryByText('Loading…')).toBeNull();
  });
});

describe('AgentCliMissing', () => {
  it('leads to the dependencies page; a titled card sets its text as a description', () => {
    const was = useApp.getState().openSettings;
    const openSettings = vi.fn();
    useApp.setState({ openSettings });
    render(<AgentCliMissing className="x-missing" testId="x-missing" title="Not installed" text="Install it" goText="Go" goTestId="x-go" />);
    const card = screen.getByTestId('x-missing');
    expect(card.querySelector('h2')?.textContent).toBe('Not installed');
    expect(card.querySelector('p')?.className).toBe('set-desc');
    fireEvent.click(screen.getByTestId('x-go'));
    expect(openSettings).toHaveBeenCalledWith('dependencies');
    useApp.setState({ openSettings: was });
  });
});

describe('useAgentLoad and useAgentAction', () => {
  function Harness({ load, call }: { load: () => Promise<void>; call: () => Promise<unknown> }): ReactNode {
    const live = useRef(true);
    useAgentLoad(live, load);
    const { busy, run } = useAgentAction<'go'>(live, load, 'dsh.actionFailed');
    return (
      <button data-testid="go" disabled={busy !== null} onClick={() => void run('go', call)}>
        {busy ?? 'idle'}
      </button>
    );
  }

  it('reads on open, holds the other buttons while an action runs, reads again after success', async () => {
    const load = vi.fn(async () => {});
    let finish: () => void = () => {};
    const call = vi.fn(() => new Promise<void>((r) => (finish = r)));
    render(<Harness load={load} call={call} />);
    expect(load).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTestId('go'));
    expect(screen.getByTestId('go').textContent).toBe('go');
    expect((screen.getByTestId('go') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    expect(load).toHaveBeenCalledTimes(2);
    expect(screen.getByTestId('go').textContent).toBe('idle');
  });

  it('a failed action is a toast with the family text and no second read', async () => {
    const load = vi.fn(async () => {});
    render(<Harness load={load} call={() => Promise.reject(new Error('nope'))} />);
    await act(async () => fireEvent.click(screen.getByTestId('go')));
    expect(load).toHaveBeenCalledTimes(1);
    expect(useToasts.getState().toasts.map((t) => t.title)).toEqual(['Plugin operation failed: nope']);
    expect(screen.getByTestId('go').textContent).toBe('idle');
  });
});
