// Two rows of the General settings page that talk to the backend on their own: the agent CLI
// path of one family, and the environment variables handed to every agent.
import { Icon } from '../services/icons';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useT } from '../i18n/useT';
import { api, errorText, type CliStatus } from '../services/api';
import { toast } from '../services/toasts';
import { usePathPrompt } from '../services/pathPrompt';
import { pickPath } from '../services/shellPlugins';
import { cliPathToSave, envListToSave, type EnvRow } from './envVars';
import { refreshDetectedClis } from '../services/globalEvents';
import { familyCommand } from '../services/families';

export function CliPathRow({ kind }: { kind: string }): ReactNode {
  const t = useT();
  const prompt = usePathPrompt();
  const [status, setStatus] = useState<CliStatus | null>(null);
  const [input, setInput] = useState('');
  const [readError, setReadError] = useState<string | null>(null);
  const loaded = useRef<string | null>(null);
  // The product's name, without a trailing "CLI" that the title itself adds.
  const product = t(`chat.choice.family.${kind}`).replace(/ CLI$/, '');
  const command = familyCommand(kind);

  const load = async () => {
    try {
      const st = await api.cliStatus(kind);
      setStatus(st);
      setReadError(null);
      loaded.current = st.manualOverride ?? null;
      setInput(st.manualOverride ?? '');
    } catch (e) {
      setStatus(null);
      setReadError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind]);

  const save = async (text: string) => {
    const { changed, value } = cliPathToSave(text, loaded.current);
    if (!changed) return;
    try {
      await api.setCliPath(kind, value);
      await load();
      // The agent pickers mark a family by whether its CLI is found, with this path now.
      void refreshDetectedClis([kind]);
      toast.success(value === null ? t('settings.cli.autoDiscovered') : t('settings.cli.saved'));
    } catch (e) {
      toast.error(t('settings.cli.saveFailed', { e: errorText(e) }));
    }
  };

  const pick = async () => {
    const path = await pickPath({ directory: false, multiple: false, defaultPath: input || undefined }, prompt, t('settings.cli.pickFile'));
    if (!path) return;
    setInput(path);
    await save(path);
  };

  return (
    <div className="set-row" data-testid={`cli-path-${kind}`}>
      <div className="set-text">
        <div className="set-label">{t('settings.cli.title', { cliKind: product })}</div>
        <div className="set-desc">{t('settings.cli.description', { code: command })}</div>
        {readError !== null ? (
          <div className="set-desc field-error">{t('settings.cli.readStatusFailed', { e: readError })}</div>
        ) : (
          <div className="set-desc">
            {status ? (status.found ? t('settings.cli.resolved') : t('settings.cli.notFound')) : ''} ·{' '}
            <code>{status?.resolvedPath ?? t('settings.cli.unresolvedPath')}</code>
          </div>
        )}
      </div>
      <div className="set-control">
        <input
          className="path-input"
          placeholder={command}
          aria-label={t('settings.cli.title', { cliKind: product })}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onBlur={(e) => void save(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void save(e.currentTarget.value);
          }}
        />
        <button className="btn" onClick={() => void pick()}>
          {t('settings.cli.pickFile')}
        </button>
      </div>
    </div>
  );
}

export function EnvVarsEditor(): ReactNode {
  const t = useT();
  const [rows, setRows] = useState<EnvRow[]>([]);
  const [invalid, setInvalid] = useState<number | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  // Rows whose value is shown in clear; values often hold tokens, so each starts hidden.
  const [shown, setShown] = useState<ReadonlySet<number>>(() => new Set());

  useEffect(() => {
    api.getEnvVars().then(
      (list) => setRows(Array.isArray(list) ? list.map((x) => ({ key: String(x.key ?? ''), value: String(x.value ?? '') })) : []),
      (e) => setReadError(errorText(e)),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const save = async (next: EnvRow[]) => {
    const r = envListToSave(next);
    if ('invalidIndex' in r) {
      setInvalid(r.invalidIndex);
      return;
    }
    setInvalid(null);
    try {
      await api.setEnvVars(r.list);
      toast.success(t('settings.env.saved'));
    } catch (e) {
      toast.error(t('settings.env.saveFailed', { e: errorText(e) }));
    }
  };

  const edit = (i: number, patch: Partial<EnvRow>) => setRows((rs) => rs.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  return (
    <div className="set-row env-vars" data-testid="env-vars">
      <div className="set-text">
        <div className="set-label">{t('settings.env.title')}</div>
        <div className="set-desc">{t('settings.env.description')}</div>
        {readError !== null ? <div className="set-desc field-error">{t('settings.env.readFailed', { e: readError })}</div> : null}
      </div>
      <div className="set-control column">
        {rows.map((r, i) => (
          <div
            key={i}
            className={`env-row${invalid === i ? ' invalid' : ''}`}
            onBlur={(e) => {
              // Save when focus leaves the row (not when it moves between its two fields).
              if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
              if (rows[i]!.key.trim() !== '') void save(rows);
            }}
          >
            <input className="env-key" placeholder={t('settings.env.keyLabel')} aria-label={t('settings.env.keyLabel')} value={r.key} onChange={(e) => edit(i, { key: e.target.value })} />
            <span>=</span>
            <input
              className="env-value"
              type={shown.has(i) ? 'text' : 'password'}
              autoComplete="off"
              spellCheck={false}
              placeholder={t('settings.env.valueLabel')}
              aria-label={t('settings.env.valueLabel')}
              value={r.value}
              onChange={(e) => edit(i, { value: e.target.value })}
            />
            <button
              className="icon-btn"
              data-testid="env-value-show"
              title={t(shown.has(i) ? 'settings.env.hideValue' : 'settings.env.showValue')}
              aria-label={t(shown.has(i) ? 'settings.env.hideValue' : 'settings.env.showValue')}
              aria-pressed={shown.has(i)}
              onClick={() =>
                setShown((s) => {
                  const next = new Set(s);
                  if (!next.delete(i)) next.add(i);
                  return next;
                })
              }
            >
              {shown.has(i) ? '🙈' : '👁'}
            </button>
            <button
              className="icon-btn"
              title={t('common.delete')}
              aria-label={t('common.delete')}
              onClick={() => {
                const next = rows.filter((_, j) => j !== i);
                setRows(next);
                // The shown marks follow their rows past the removed one.
                setShown((s) => new Set([...s].filter((j) => j !== i).map((j) => (j > i ? j - 1 : j))));
                void save(next);
              }}
            >
              <Icon name="close" />
            </button>
            {invalid === i ? <div className="field-error">{t('settings.env.keyInvalid')}</div> : null}
          </div>
        ))}
        <button className="btn small" onClick={() => setRows((rs) => [...rs, { key: '', value: '' }])}>
          + {t('settings.env.addLabel')}
        </button>
      </div>
    </div>
  );
}
