// The Pi section of the memory settings page: the enhanced-memory package's settings form,
// shown only while the Pi CLI and the tested package are installed (otherwise one line
// saying what is missing, with a link to the package's card). Nothing while Pi is off.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../../../services/api';
import { toast } from '../../../services/toasts';
import { useT } from '../../../i18n/useT';
import { piApi } from './api';
import { MEMORY_FIELDS, type PiMemoryConfig } from './model';
import { PiGateNotice, usePiFeatureGate } from './PiFeatureGate';
import { useActiveWorkspaceId } from './PiPage';
import './pi.css';

const FEATURE = 'enhanced-memory';

export function PiMemoryPanel(): ReactNode {
  const t = useT();
  const gate = usePiFeatureGate(FEATURE, useActiveWorkspaceId(), 'pi.memory.loadFailed');
  const [config, setConfig] = useState<PiMemoryConfig | null>(null);
  const [saving, setSaving] = useState(false);
  const live = useRef(true);
  const open = gate !== null && gate.notice === null;

  useEffect(() => {
    live.current = true;
    if (open) {
      piApi.memoryConfigGet().then(
        (c) => live.current && setConfig(c),
        (e) => live.current && toast.error(t('pi.memory.loadFailed', { e: errorText(e) })),
      );
    }
    return () => {
      live.current = false;
    };
  }, [open, t]);

  if (!gate) return null;
  const notice = gate.notice;
  const save = async () => {
    if (!config) return;
    setSaving(true);
    try {
      await piApi.memoryConfigSet(config);
      toast.success(t('pi.memory.saved'));
    } catch (e) {
      toast.error(t('pi.memory.saveFailed', { e: errorText(e) }));
    } finally {
      if (live.current) setSaving(false);
    }
  };
  const set = <K extends keyof PiMemoryConfig>(key: K, value: PiMemoryConfig[K]) => setConfig((c) => (c ? { ...c, [key]: value } : c));
  return (
    <div className="set-box pi-memory" data-testid="pi-memory-panel" data-gate={notice ?? 'open'}>
      <h2>{t('pi.memory.title')}</h2>
      <p className="set-desc">{t('pi.memory.description')}</p>
      {notice !== null ? (
        <PiGateNotice gate={gate} featureId={FEATURE} returnTo="memory" testId="pi-memory-gate" />
      ) : config ? (
        <form
          className="pi-memory-form"
          // The backend checks every value and says which one it refuses.
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          {MEMORY_FIELDS.map((f) => (
            <label key={f.key} className="pi-memory-row">
              <span>{t(`pi.memory.field.${f.key}`)}</span>
              {f.type === 'choice' ? (
                <select data-testid={`pi-memory-${f.key}`} value={String(config[f.key])} onChange={(e) => set(f.key, e.target.value as never)}>
                  {f.options.map((o) => (
                    <option key={o.value} value={o.value}>
                      {o.labelKey ? t(o.labelKey) : o.value}
                    </option>
                  ))}
                </select>
              ) : f.type === 'number' ? (
                <input
                  type="number"
                  data-testid={`pi-memory-${f.key}`}
                  min={f.min}
                  max={1000000}
                  step={1}
                  value={Number(config[f.key])}
                  onChange={(e) => set(f.key, (e.target.value === '' ? 0 : Math.trunc(Number(e.target.value))) as never)}
                />
              ) : (
                <input type="checkbox" role="switch" data-testid={`pi-memory-${f.key}`} checked={Boolean(config[f.key])} onChange={(e) => set(f.key, e.target.checked as never)} />
              )}
            </label>
          ))}
          <button type="submit" className="btn-primary" data-testid="pi-memory-save" disabled={saving}>
            {t('pi.memory.save')}
          </button>
        </form>
      ) : null}
    </div>
  );
}
