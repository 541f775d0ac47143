// The mobile pairing page: the relay's status and setting, a pairing link shown as a QR
// code, and the paired devices with unbinding. The frame hands in its keep-alive row.
import { useEffect, useState, type ReactNode } from 'react';
import QRCode from 'qrcode';
import { useT } from '../../i18n/useT';
import { errorText, onBridgeStatus, subscribeWhileMounted } from '../../services/api';
import { toast } from '../../services/toasts';
import { useConfirm } from '../../services/confirm';
import { beginPairing, loadBridge, loadDevices, saveRelay, setOnline, stopRelay, unbindDevice, useBridge, type PairedDevice } from './store';
import './bridge.css';

// While a pairing code is shown the list is re-read this often, so a device that has just
// paired appears without a click.
const DEVICE_POLL_MS = 2000;

/** The QR code of a text as an SVG data URL (pure JS: no canvas needed). */
export async function qrDataUrl(text: string): Promise<string> {
  const svg = await QRCode.toString(text, { type: 'svg', margin: 2, errorCorrectionLevel: 'M' });
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

function StatusRow(): ReactNode {
  const t = useT();
  const online = useBridge((s) => s.online);
  return (
    <div className="set-row">
      <div className="set-text">
        <div className="set-label">{t('settings.bridge.status')}</div>
      </div>
      <div className="set-control">
        <span className={`bridge-status ${online ? 'online' : 'offline'}`} data-testid="bridge-status">
          {t(online ? 'settings.bridge.online' : 'settings.bridge.offline')}
        </span>
      </div>
    </div>
  );
}

function RelayForm(): ReactNode {
  const t = useT();
  const storedUrl = useBridge((s) => s.relayUrl);
  const storedToken = useBridge((s) => s.relayToken);
  const [url, setUrl] = useState(storedUrl);
  const [token, setToken] = useState(storedToken);
  const [busy, setBusy] = useState(false);
  useEffect(() => setUrl(storedUrl), [storedUrl]);
  useEffect(() => setToken(storedToken), [storedToken]);
  const save = async () => {
    setBusy(true);
    try {
      await saveRelay(url, token);
      toast.success(t('settings.bridge.saved'));
    } catch (e) {
      toast.error(t('settings.bridge.saveFailed'), errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="bridge-section">
      <h2>{t('settings.bridge.relaySection')}</h2>
      <label className="bridge-field">
        <span>{t('settings.bridge.relayUrl')}</span>
        <input
          data-testid="bridge-relay-url"
          value={url}
          placeholder={t('settings.bridge.relayUrlPlaceholder')}
          spellCheck={false}
          onChange={(e) => setUrl(e.target.value)}
        />
      </label>
      <label className="bridge-field">
        <span>{t('settings.bridge.relayToken')}</span>
        <input data-testid="bridge-relay-token" type="password" value={token} autoComplete="off" onChange={(e) => setToken(e.target.value)} />
      </label>
      <div className="bridge-actions">
        <button className="btn primary" data-testid="bridge-save" disabled={busy} onClick={() => void save()}>
          {t('settings.bridge.save')}
        </button>
        <button className="btn" data-testid="bridge-stop" onClick={() => void stopRelay().catch((e) => toast.error(t('settings.bridge.saveFailed'), errorText(e)))}>
          {t('settings.bridge.disconnect')}
        </button>
      </div>
    </section>
  );
}

function Pairing(): ReactNode {
  const t = useT();
  const link = useBridge((s) => s.link);
  const [qr, setQr] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (!link) {
      setQr(null);
      return;
    }
    qrDataUrl(link).then(
      (u) => live && setQr(u),
      (e) => toast.error(t('settings.bridge.pairingFailed'), errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [link, t]);
  useEffect(() => {
    if (!link) return;
    const id = setInterval(() => void loadDevices(), DEVICE_POLL_MS);
    return () => clearInterval(id);
  }, [link]);
  const make = () => void beginPairing().catch((e) => toast.error(t('settings.bridge.pairingFailed'), errorText(e)));
  const copy = () =>
    link &&
    void navigator.clipboard?.writeText(link).then(
      () => toast.success(t('settings.bridge.copied')),
      () => {},
    );
  return (
    <section className="bridge-section">
      <h2>{t('settings.bridge.pairing')}</h2>
      <p className="set-desc">{t('settings.bridge.pairingHint')}</p>
      {qr ? <img className="bridge-qr" data-testid="bridge-qr" src={qr} alt={t('settings.bridge.qrAlt')} /> : null}
      {link ? (
        <div className="bridge-link" data-testid="bridge-link">
          {link}
        </div>
      ) : null}
      <div className="bridge-actions">
        <button className="btn primary" data-testid="bridge-pair" onClick={make}>
          {t(link ? 'settings.bridge.newQr' : 'settings.bridge.showQr')}
        </button>
        {link ? (
          <button className="btn" onClick={copy}>
            {t('settings.bridge.copyLink')}
          </button>
        ) : null}
      </div>
    </section>
  );
}

function DeviceRow({ device }: { device: PairedDevice }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const unbind = async () => {
    const ok = await confirm({
      title: t('settings.bridge.unbindTitle'),
      description: t('settings.bridge.unbindDescription'),
      confirmText: t('settings.bridge.unbind'),
      tone: 'danger',
    });
    if (!ok) return;
    try {
      await unbindDevice(device.deviceId);
    } catch (e) {
      toast.error(t('settings.bridge.unbindFailed'), errorText(e));
    }
  };
  return (
    <li className="bridge-device" data-testid="bridge-device" data-device-id={device.deviceId}>
      <div className="bridge-device-text">
        <div className="set-label">{device.name ?? t('settings.bridge.unnamed')}</div>
        <div className="set-desc">
          <code>{device.deviceId.slice(0, 12)}</code> · {t('settings.bridge.pairedAt', { time: new Date(device.addedAt).toLocaleString() })}
        </div>
      </div>
      <button className="btn danger" data-testid="bridge-unbind" onClick={() => void unbind()}>
        {t('settings.bridge.unbind')}
      </button>
    </li>
  );
}

function Devices(): ReactNode {
  const t = useT();
  const devices = useBridge((s) => s.devices);
  const error = useBridge((s) => s.devicesError);
  return (
    <section className="bridge-section">
      <div className="bridge-heading">
        <h2>{t('settings.bridge.devices')}</h2>
        <button className="btn link" onClick={() => void loadDevices()}>
          {t('settings.bridge.refresh')}
        </button>
      </div>
      {error ? (
        <p className="set-desc error">
          {t('settings.bridge.loadFailed')}: {error}
        </p>
      ) : devices.length === 0 ? (
        <p className="set-desc" data-testid="bridge-no-devices">
          {t('settings.bridge.noDevices')}
        </p>
      ) : (
        <ul className="bridge-devices">
          {devices.map((d) => (
            <DeviceRow key={d.deviceId} device={d} />
          ))}
        </ul>
      )}
    </section>
  );
}

export function BridgePage({ keepAlive }: { keepAlive?: ReactNode }): ReactNode {
  const t = useT();
  useEffect(() => {
    loadBridge().catch((e) => console.error('bridge page load failed:', e));
    return subscribeWhileMounted('bridge/status', () =>
      onBridgeStatus((p) => {
        setOnline(p === 'online');
        void loadDevices();
      }),
    );
  }, []);
  return (
    <div className="settings-page" data-testid="settings-page-bridge">
      <h1>{t('settings.category.bridge')}</h1>
      <StatusRow />
      {keepAlive}
      <RelayForm />
      <Pairing />
      <Devices />
    </div>
  );
}
