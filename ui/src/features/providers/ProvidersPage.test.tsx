import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import { ProvidersPage } from './ProvidersPage';

// A family's parts of its login row come from its registration: Codex's usage switch and its
// catalogue refresh, on its row alone.
const login = (id: string, name: string, o: Record<string, unknown> = {}) => ({
  id, kind: 'oauth', name, models: ['m1'], modelMap: {}, modelContextWindows: {}, enabled: true,
  oauthLoginArgs: 'login', oauthLogoutArgs: 'logout', oauthStatusArgs: 'status', oauthUsageArgs: '', ...o,
});
const USAGE = { available: true, official: false, session: { label: 's', usedPercent: 10, resetsAtMs: null, windowSeconds: 18000 }, weekWindows: [] };
const toasts = () => useToasts.getState().toasts.map((x) => [x.kind, x.title]);

describe('the login rows’ parts a family registers', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge()
      .answer('list_model_providers', [login('codex-oauth', 'Codex'), login('claude-oauth', 'Claude')])
      .answer('provider_oauth_status', { loggedIn: true, detail: 'me@example.com' })
      .answer('provider_oauth_usage', USAGE)
      .install();
    useToasts.setState({ toasts: [] });
    useApp.setState({ providerFocus: null, accountUsageEnabled: true });
  });
  afterEach(cleanup);

  const open = async (rowId: string) => {
    render(<ProvidersPage />);
    await act(() => flush());
    fireEvent.click(screen.getAllByTestId('provider-row').find((r) => r.dataset.provider === rowId)!);
    await act(() => flush());
  };

  it('Codex’s usage reading waits for its switch; turning it on shows the figures, a refusal keeps the switch', async () => {
    await open('codex-oauth');
    expect(screen.getByTestId('codex-usage-enable')).toBeTruthy();
    expect(screen.queryByTestId('usage-bars')).toBeNull();

    bridge.answer('set_codex_usage_experimental', () => {
      throw 'store is read-only';
    });
    await act(async () => {
      fireEvent.click(screen.getByTestId('codex-usage-enable'));
      await flush();
    });
    expect(toasts()).toEqual([['error', 'Could not turn on the usage query']]);
    expect(screen.getByTestId('codex-usage-enable')).toBeTruthy();

    bridge.answer('set_codex_usage_experimental', login('codex-oauth', 'Codex', { codexUsageExperimentalEnabled: true }));
    const asked = bridge.called('provider_oauth_usage').length;
    await act(async () => {
      fireEvent.click(screen.getByTestId('codex-usage-enable'));
      await flush();
    });
    expect(bridge.called('set_codex_usage_experimental').map((c) => c.args)).toEqual([{ enabled: true }, { enabled: true }]);
    expect(bridge.called('provider_oauth_usage').length).toBe(asked + 1);
    expect(screen.queryByTestId('codex-usage-enable')).toBeNull();
    expect(screen.getByTestId('usage-bars')).toBeTruthy();
    expect(screen.getByTestId('usage-risk-note')).toBeTruthy();
    expect(toasts()[1]).toEqual(['info', 'Read from an unofficial endpoint; it may stop working at any time']);
  });

  it('a login without parts of its family’s shows its figures and no catalogue refresh', async () => {
    await open('claude-oauth');
    expect(screen.getByTestId('usage-bars')).toBeTruthy();
    expect(screen.queryByTestId('codex-usage-enable')).toBeNull();
    expect(screen.queryByTestId('codex-catalog-refresh')).toBeNull();
  });

  it('Codex’s catalogue refresh is held while it runs, shows the new models and says what changed', async () => {
    await open('codex-oauth');
    let finish: (v: unknown) => void = () => {};
    bridge.answer('refresh_codex_model_catalog', () => new Promise((r) => (finish = r)));
    const button = () => screen.getByTestId('codex-catalog-refresh') as HTMLButtonElement;
    fireEvent.click(button());
    await act(() => flush());
    expect([button().disabled, button().textContent]).toEqual([true, 'Refreshing…']);
    await act(async () => {
      finish({ provider: login('codex-oauth', 'Codex', { models: ['m1', 'm2', 'm3'] }), added: ['m2', 'm3'], removed: [] });
      await flush();
    });
    expect(button().disabled).toBe(false);
    expect(screen.getAllByTestId('model-row')).toHaveLength(3);

    bridge.answer('refresh_codex_model_catalog', { provider: login('codex-oauth', 'Codex', { models: ['m1', 'm2', 'm3'] }), added: [], removed: [] });
    await act(async () => {
      fireEvent.click(button());
      await flush();
    });
    bridge.answer('refresh_codex_model_catalog', () => {
      throw 'offline';
    });
    await act(async () => {
      fireEvent.click(button());
      await flush();
    });
    expect(toasts()).toEqual([
      ['success', 'Updated: 2 added, 0 removed'],
      ['success', 'The model catalog is up to date'],
      ['error', 'Could not refresh the model catalog'],
    ]);
    expect(button().disabled).toBe(false);
  });
});
