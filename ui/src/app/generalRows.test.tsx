// Settings → General offers the CLI command of every family the agent picker offers (the
// not-found text of each family points there), each by the command its CLI is started by.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { FakeBridge, flush } from '../test/fakeBridge';
import { useApp } from '../services/store';
import { useWindowData } from '../services/windowData';
import './i18n';
import { SettingsPage } from './Settings';
import { familyIds } from '../services/families';

let bridge: FakeBridge;
let locale: 'zh' | 'en';
const paths: Record<string, string | null> = {};
beforeEach(() => {
  locale = useApp.getState().locale;
  for (const k of Object.keys(paths)) delete paths[k];
  bridge = new FakeBridge().install();
  bridge.answer('cli_status', ({ kind }: Record<string, unknown>) => {
    const manual = paths[kind as string] ?? null;
    return { kind, resolvedPath: manual, found: manual !== null, manualOverride: manual };
  });
  bridge.answer('set_cli_path', ({ kind, value }: Record<string, unknown>) => {
    paths[kind as string] = value as string | null;
    return null;
  });
  useWindowData.setState({ detectedClis: {} });
  useApp.setState({ view: 'settings', activeSettingsCategory: 'general', locale: 'en' });
});
afterEach(() => {
  cleanup();
  useApp.setState({ locale });
});

describe('Settings → General CLI commands', () => {
  it('one row per family, each named by its product and the command it is started by', async () => {
    render(<SettingsPage />);
    await act(flush);
    for (const kind of familyIds()) expect(screen.getByTestId(`cli-path-${kind}`)).toBeTruthy();
    const qoder = screen.getByTestId('cli-path-qoder');
    expect(within(qoder).getByRole('textbox').getAttribute('placeholder')).toBe('qodercli');
    expect(qoder.textContent).toContain('Qoder CLI Command');
    expect(within(screen.getByTestId('cli-path-kimi')).getByRole('textbox').getAttribute('placeholder')).toBe('kimi');
    expect(screen.getByTestId('cli-path-dsh').textContent).toContain('DeepSeek Harness CLI Command');
  });

  it('a saved path is used at once: the row resolves it and the agent pickers learn the family is found', async () => {
    render(<SettingsPage />);
    await act(flush);
    const input = within(screen.getByTestId('cli-path-pi')).getByRole('textbox');
    fireEvent.change(input, { target: { value: '  /opt/pi/bin/pi  ' } });
    fireEvent.blur(input);
    await act(flush);
    expect(bridge.called('set_cli_path').map((c) => c.args)).toEqual([{ kind: 'pi', value: '/opt/pi/bin/pi' }]);
    expect(screen.getByTestId('cli-path-pi').textContent).toContain('/opt/pi/bin/pi');
    expect(useWindowData.getState().detectedClis.pi).toEqual({ found: true, resolvedPath: '/opt/pi/bin/pi' });
  });
});

describe('Settings page lookup', () => {
  it.each([null, 'nonsense'])('category %s shows the hint to choose a page', async (category) => {
    useApp.setState({ activeSettingsCategory: category });
    const { container } = render(<SettingsPage />);
    await act(flush);
    expect(container.querySelector('.settings-hint')?.textContent).toBe('Select a category on the left');
    expect(container.querySelector('.settings-page')).toBeNull();
  });
});
