// The pairing page's state: the relay's status and setting, the pairing link last made and
// the paired devices. Everything comes from the backend; nothing is kept beyond this window.
import { create } from 'zustand';
import { invoke, errorText } from '../../services/api';

export interface PairedDevice {
  deviceId: string;
  bindingId: string;
  name: string | null;
  addedAt: string;
  sendSeq: number;
  recvWatermark: number;
}

export interface BridgeState {
  online: boolean;
  relayUrl: string;
  relayToken: string;
  link: string | null;
  devices: PairedDevice[];
  devicesError: string | null;
}

export const useBridge = create<BridgeState>(() => ({
  online: false,
  relayUrl: '',
  relayToken: '',
  link: null,
  devices: [],
  devicesError: null,
}));

export function setOnline(online: boolean): void {
  useBridge.setState({ online });
}

export async function loadBridge(): Promise<void> {
  const [status, relay] = await Promise.all([
    invoke<string>('bridge_status'),
    invoke<[string, string] | null>('bridge_get_relay'),
  ]);
  useBridge.setState({
    online: status === 'online',
    relayUrl: relay ? relay[0] : '',
    relayToken: relay ? relay[1] : '',
  });
  await loadDevices();
}

export async function loadDevices(): Promise<void> {
  try {
    const devices = await invoke<PairedDevice[]>('bridge_list_devices');
    useBridge.setState({ devices, devicesError: null });
  } catch (e) {
    useBridge.setState({ devicesError: errorText(e) });
  }
}

export async function saveRelay(relayUrl: string, relayToken: string): Promise<void> {
  await invoke<null>('bridge_set_relay', { relayUrl, relayToken });
  useBridge.setState({ relayUrl, relayToken });
}

export async function stopRelay(): Promise<void> {
  await invoke<null>('bridge_stop');
  useBridge.setState({ online: false });
}

export async function beginPairing(): Promise<string> {
  const link = await invoke<string>('bridge_begin_pairing');
  useBridge.setState({ link });
  return link;
}

export async function unbindDevice(deviceId: string): Promise<void> {
  await invoke<null>('bridge_unbind_device', { deviceId });
  await loadDevices();
}
