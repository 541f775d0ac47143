import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { UsagePage } from './UsagePage';
import { useUsage } from './store';
import type { UsageReport } from './model';

let bridge: FakeBridge;
const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};
const reportWith = (input: number, cli: 'claude' | 'pi' = 'claude'): UsageReport => ({
  generated_at_ms: 1,
  clis: [
    {
      cli,
      days: [{ date: today(), hour_tokens: Array.from({ length: 24 }, (_, h) => (h === 9 ? input : 0)), message_count: 2, models: [{ model: 'claude-opus-4', input, output: 0, cache_read: 0, cache_creation: 7 }] }],
      sessions: [{ id: 's', project: 'p', first_ms: Date.now(), last_ms: Date.now() }],
    },
  ],
});

beforeEach(() => {
  bridge = new FakeBridge().install();
  useUsage.setState({ aggregate: null, loading: false, error: null, loadedAtMs: null, cliFilter: 'all' });
  useApp.setState({ locale: 'en', piBeta: false, theme: 'dark' });
});

describe('usage page', () => {
  it('loads once, keeps the report on a later visit, and refreshes with the Pi switch', async () => {
    bridge.answer('usage_aggregate', reportWith(1500));
    useApp.setState({ piBeta: true });
    const { unmount } = render(<UsagePage />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    await act(flush);
    expect(screen.getByTestId('usage-card-tokens').textContent).toContain('1.5K');
    expect(screen.getByTestId('usage-card-peak-hour').textContent).toContain('09h');
    expect(screen.getByTestId('usage-cli-pi')).toBeTruthy();
    unmount();
    render(<UsagePage />);
    await act(flush);
    expect(bridge.called('usage_aggregate')).toEqual([{ cmd: 'usage_aggregate', args: { includePi: true } }]);
    bridge.answer('usage_aggregate', reportWith(3000));
    fireEvent.click(screen.getByTestId('usage-refresh'));
    await act(flush);
    expect(bridge.called('usage_aggregate').map((c) => c.args)).toEqual([{ includePi: true }, { includePi: true }]);
    expect(screen.getByTestId('usage-card-tokens').textContent).toContain('3K');
  });

  it('a failed refresh shows the error and keeps the last report', async () => {
    bridge.answer('usage_aggregate', reportWith(1500));
    render(<UsagePage />);
    await act(flush);
    bridge.answer('usage_aggregate', () => {
      throw 'internal: no home dir';
    });
    fireEvent.click(screen.getByTestId('usage-refresh'));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('Failed to load usage: internal: no home dir');
    expect(screen.getByTestId('usage-card-tokens').textContent).toContain('1.5K');
    expect(screen.queryByTestId('usage-cli-pi')).toBeNull();
    // With the Pi switch off the request says so each time, and the filters leave Pi out.
    expect(bridge.called('usage_aggregate').map((c) => c.args)).toEqual([{ includePi: false }, { includePi: false }]);
    expect(screen.getAllByTestId(/^usage-cli-/).map((b) => [b.dataset.testid, b.textContent])).toEqual([
      ['usage-cli-all', 'All'],
      ['usage-cli-claude', 'Claude'],
      ['usage-cli-codex', 'Codex'],
      ['usage-cli-kimi', 'Kimi'],
    ]);
  });

  it('an empty report: zero cards and the empty note', async () => {
    bridge.answer('usage_aggregate', { generated_at_ms: 1, clis: [{ cli: 'claude', days: [], sessions: [] }] });
    useApp.setState({ locale: 'zh' });
    render(<UsagePage />);
    await act(flush);
    expect(screen.getByTestId('usage-card-tokens').textContent).toContain('0');
    expect(screen.getByTestId('usage-card-peak-hour').textContent).toContain('—');
    expect(screen.getAllByText('当前区间暂无可展示的用量数据。').length).toBe(3);
  });
});
