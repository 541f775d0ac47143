// The settings tab "分享": the share server's address and access key, both optional.
import { useEffect, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { errorText } from '../../services/api';
import { shareApi } from './api';
import './share.css';

export function ShareSettingsPage(): ReactNode {
  const t = useT();
  const [serverUrl, setServerUrl] = useState('');
  const [accessKey, setAccessKey] = useState('');
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    shareApi.getConfig().then(
      (c) => {
        setServerUrl(c.serverUrl);
        setAccessKey(c.accessKey);
      },
      (e) => console.error('share_config_get failed:', e),
    );
  }, []);
  const save = async () => {
    setSaving(true);
    setStatus(null);
    try {
      await shareApi.setConfig({ serverUrl, accessKey });
      setStatus({ ok: true, text: t('share.settings.saved') });
    } catch (e) {
      setStatus({ ok: false, text: errorText(e) });
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="settings-page" data-testid="settings-page-share">
      <h1>{t('settings.category.share')}</h1>
      <p className="set-desc">{t('share.settings.description')}</p>
      <div className="set-box">
        <label className="share-field">
          <span className="share-label">{t('share.settings.serverUrl')}</span>
          <input className="share-input" value={serverUrl} placeholder={t('share.settings.serverUrlPlaceholder')} data-testid="share-server-url" onChange={(e) => setServerUrl(e.target.value)} />
        </label>
        <label className="share-field">
          <span className="share-label">{t('share.settings.accessKey')}</span>
          <input className="share-input" type="password" value={accessKey} placeholder={t('share.settings.accessKeyPlaceholder')} data-testid="share-access-key" onChange={(e) => setAccessKey(e.target.value)} />
        </label>
        <div className="share-field">
          <button className="btn-primary" disabled={saving} onClick={() => void save()} data-testid="share-save">
            {t('share.settings.save')}
          </button>
          {status ? (
            <span className={status.ok ? 'share-ok' : 'share-error'} data-testid="share-save-status">
              {status.text}
            </span>
          ) : null}
        </div>
      </div>
    </div>
  );
}
