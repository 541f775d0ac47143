import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act, within } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { ConfirmProvider } from '../../app/ConfirmDialog';
import { BridgePage, qrDataUrl } from './BridgePage';
import { useBridge } from './store';
import { bridgeEn, bridgeZh } from './i18n';

let bridge: FakeBridge;
const DEVICE = { deviceId: 'dev-abcdefghijklmnop', bindingId: 'b', name: null, addedAt: '2024-05-01T10:00:00+00:00', sendSeq: 1, recvWatermark: 0 };

beforeEach(() => {
  bridge = new FakeBridge().install();
  useBridge.setState({ online: false, relayUrl: '', relayToken: '', link: null, devices: [], devicesError: null });
  useApp.setState({ locale: 'en' });
  bridge.answer('bridge_status', 'offline');
  bridge.answer('bridge_get_relay', ['wss://r.example/ws', 'tok']);
  bridge.answer('bridge_list_devices', [DEVICE]);
});

const page = () =>
  render(
    <ConfirmProvider>
      <BridgePage keepAlive={<div data-testid="keepalive-row" />} />
    </ConfirmProvider>,
  );

describe('bridge page', () => {
  it('shows the status, the stored relay and the devices, and follows bridge/status', async () => {
    page();
    await act(flush);
    expect(screen.getByTestId('bridge-status').textContent).toBe('Offline');
    expect((screen.getByTestId('bridge-relay-url') as HTMLInputElement).value).toBe('wss://r.example/ws');
    expect((screen.getByTestId('bridge-relay-token') as HTMLInputElement).type).toBe('password');
    expect(screen.getByTestId('keepalive-row')).toBeTruthy();
    expect(screen.getAllByTestId('bridge-device')).toHaveLength(1);
    expect(screen.getByText('Unnamed device')).toBeTruthy();
    await act(async () => bridge.emit('bridge/status', 'online'));
    await act(flush);
    expect(screen.getByTestId('bridge-status').textContent).toBe('Online');
  });

  it('saves the relay with the typed values and shows a pairing code for the link', async () => {
    bridge.answer('bridge_set_relay', null);
    bridge.answer('bridge_begin_pairing', 'tarnwheel://pair?d=eyJ2IjoxfQ');
    page();
    await act(flush);
    fireEvent.change(screen.getByTestId('bridge-relay-url'), { target: { value: '' } });
    fireEvent.change(screen.getByTestId('bridge-relay-token'), { target: { value: 'secret' } });
    fireEvent.click(screen.getByTestId('bridge-save'));
    await act(flush);
    expect(bridge.called('bridge_set_relay').map((c) => c.args)).toEqual([{ relayUrl: '', relayToken: 'secret' }]);
    fireEvent.click(screen.getByTestId('bridge-pair'));
    await act(flush);
    expect(screen.getByTestId('bridge-link').textContent).toBe('tarnwheel://pair?d=eyJ2IjoxfQ');
    const img = screen.getByTestId('bridge-qr') as HTMLImageElement;
    expect(img.src).toBe(await qrDataUrl('tarnwheel://pair?d=eyJ2IjoxfQ'));
    expect(decodeURIComponent(img.src)).toContain('<svg');
  });

  it('unbinds only after the question is confirmed, then reloads the list', async () => {
    bridge.answer('bridge_unbind_device', null);
    page();
    await act(flush);
    fireEvent.click(screen.getByTestId('bridge-unbind'));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByText('Cancel'));
    await act(flush);
    expect(bridge.called('bridge_unbind_device')).toEqual([]);
    bridge.answer('bridge_list_devices', []);
    fireEvent.click(screen.getByTestId('bridge-unbind'));
    expect(screen.getByRole('alertdialog').textContent).toContain('Unbind this device?');
    fireEvent.click(within(screen.getByRole('alertdialog')).getByText('Unbind'));
    await act(flush);
    expect(bridge.called('bridge_unbind_device').map((c) => c.args)).toEqual([{ deviceId: DEVICE.deviceId }]);
    expect(screen.getByTestId('bridge-no-devices').textContent).toBe('No paired devices');
  });

  it('has every text in both languages', () => {
    expect(Object.keys(bridgeEn).sort()).toEqual(Object.keys(bridgeZh).sort());
    for (const v of Object.values(bridgeZh)) expect(v.trim()).not.toBe('');
  });
});
