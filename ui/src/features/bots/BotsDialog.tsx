// The bots dialog: the bots on the left, the selected one's header, binding (QR login),
// activation code, reply detail and deletion on the right. Every change is shown at once and
// undone when the backend refuses it.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { MessageCircle, Pencil, Send } from 'lucide-react';
import { errorText, subscribeWhileMounted, type Unsubscribe } from '../../services/api';
import { useApp } from '../../services/store';
import { useWindowData } from '../../services/windowData';
import { toast } from '../../services/toasts';
import { confirm } from '../../services/confirm';
import { useT } from '../../i18n/useT';
import { botsApi, type BotKind, type BotLoginEvent, type BotRecord, type Granularity } from './api';
import { kindLabelKey, loginBusy, pickSelection, readLoginState, renameTarget, rowDot, shownName, showsQr, statusKey, type LoginState } from './model';
import { QrCode } from './QrCode';
import './bots.css';

export const QR_PX = 144;

export function BotsDialog(): ReactNode {
  const open = useApp((s) => s.botsDialogOpen);
  return open ? <DialogBody /> : null;
}

interface Login {
  botId: string;
  state: LoginState;
  qr: string | null;
}

function KindIcon({ kind, size = 16 }: { kind: BotKind; size?: number }): ReactNode {
  const C = kind === 'feishu' ? Send : MessageCircle;
  return <C size={size} strokeWidth={1.75} aria-hidden="true" focusable="false" className="icon" />;
}

function DialogBody(): ReactNode {
  const t = useT();
  const [bots, setBots] = useState<BotRecord[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [picker, setPicker] = useState(false);
  const [login, setLogin] = useState<Login | null>(null);
  const [changes, setChanges] = useState(0);
  const connections = useWindowData((d) => d.botConnections);
  const close = () => useApp.getState().set('botsDialogOpen', false);

  useEffect(() => {
    // In-app browser views hide their native view while a dialog is above them.
    useApp.getState().pushOverlay();
    // Escape in a confirmation above the dialog answers that question only.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || (e.target instanceof Element && e.target.closest('[role="alertdialog"]'))) return;
      useApp.getState().set('botsDialogOpen', false);
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      useApp.getState().popOverlay();
    };
  }, []);

  const reload = useCallback(() => {
    botsApi.list().then(
      (list) => {
        const bots = Array.isArray(list) ? list : [];
        setBots(bots);
        setSelectedId((sel) => pickSelection(bots, sel));
      },
      (e) => toast.error(t('bots.loadFailed', { e: errorText(e) })),
    );
  }, [t]);

  useEffect(() => {
    reload();
    return subscribeWhileMounted('bot/changed', () =>
      botsApi.onChanged(() => {
        setChanges((n) => n + 1);
        reload();
      }),
    );
  }, [reload]);

  // The running login: one subscription at a time; a newer start, another selection or closing
  // makes every report of the older one void.
  const loginGen = useRef(0);
  const loginUnsub = useRef<Unsubscribe | null>(null);
  const clearLogin = useCallback(() => {
    loginGen.current++;
    loginUnsub.current?.();
    loginUnsub.current = null;
    setLogin(null);
  }, []);

  const onLoginEvent = useCallback(
    (gen: number, botId: string, p: BotLoginEvent) => {
      if (gen !== loginGen.current) return;
      const state = readLoginState(p?.state);
      if (!state) return;
      if (state === 'confirmed') {
        clearLogin();
        reload();
        return;
      }
      if (state === 'error') {
        const message = typeof p.message === 'string' ? p.message : '';
        toast.error(message ? t('bots.login.failed', { message }) : t('bots.login.failedPlain'));
      }
      const qr = typeof p.qr === 'string' && p.qr !== '' ? p.qr : null;
      setLogin((l) => ({ botId, state, qr: qr ?? (l && l.botId === botId ? l.qr : null) }));
    },
    [clearLogin, reload, t],
  );

  const startLogin = useCallback(
    async (botId: string) => {
      clearLogin();
      const gen = loginGen.current;
      setLogin({ botId, state: 'wait', qr: null });
      try {
        const unsub = await botsApi.onLogin(botId, (p) => onLoginEvent(gen, botId, p));
        if (gen !== loginGen.current) {
          unsub();
          return;
        }
        loginUnsub.current = unsub;
        await botsApi.startLogin(botId);
      } catch (e) {
        if (gen !== loginGen.current) return;
        loginUnsub.current?.();
        loginUnsub.current = null;
        toast.error(t('bots.login.startFailed', { e: errorText(e) }));
        setLogin({ botId, state: 'error', qr: null });
      }
    },
    [clearLogin, onLoginEvent, t],
  );

  const selected = bots.find((b) => b.id === selectedId) ?? null;

  // Another selection, or closing, ends the login shown; an unbound bot starts one by itself,
  // once per selection.
  const autoStartedFor = useRef<string | null>(null);
  useEffect(() => {
    autoStartedFor.current = null;
    return () => clearLogin();
  }, [selectedId, clearLogin]);
  const selectedUnbound = selected !== null && !selected.bound;
  useEffect(() => {
    if (!selectedUnbound || selectedId === null || autoStartedFor.current === selectedId) return;
    autoStartedFor.current = selectedId;
    void startLogin(selectedId);
  }, [selectedId, selectedUnbound, startLogin]);

  const patch = (id: string, change: Partial<BotRecord>) => setBots((list) => list.map((b) => (b.id === id ? { ...b, ...change } : b)));

  const create = (kind: BotKind) => {
    setPicker(false);
    botsApi.create(kind).then(
      (bot) => {
        setBots((list) => [...list, bot]);
        setSelectedId(bot.id);
      },
      (e) => toast.error(t('bots.createFailed', { e: errorText(e) })),
    );
  };

  return (
    <div className="modal-backdrop" onMouseDown={close}>
      <div className="modal bots-modal" role="dialog" aria-label={t('bots.title')} data-testid="bots-dialog" onMouseDown={(e) => e.stopPropagation()}>
        <h2>{t('bots.title')}</h2>
        <p className="set-desc">{t('bots.description')}</p>
        <div className="bots-body">
          <div className="bots-list" data-testid="bots-list">
            <button className="bots-add" data-testid="bots-add" onClick={() => setPicker((p) => !p)}>
              {t('bots.add')}
            </button>
            {bots.map((b) => {
              const dot = rowDot(b, connections[b.id]);
              return (
                <button
                  key={b.id}
                  className={`bots-row${b.id === selectedId ? ' on' : ''}`}
                  data-testid="bot-row"
                  data-bot-id={b.id}
                  aria-pressed={b.id === selectedId}
                  onClick={() => {
                    setPicker(false);
                    setSelectedId(b.id);
                  }}
                >
                  <KindIcon kind={b.kind} />
                  <span className="bots-row-name">{shownName(b, t('bots.defaultName'))}</span>
                  <span className="bots-row-kind">{t(kindLabelKey(b.kind))}</span>
                  <span className={`bots-dot bots-dot-${dot.tone}`} data-testid="bot-dot" data-tone={dot.tone} title={dot.key ? t(dot.key) : undefined} />
                </button>
              );
            })}
          </div>
          <div className="bots-detail">
            {picker ? (
              <TypePicker onPick={create} />
            ) : selected ? (
              <BotDetail
                key={selected.id}
                bot={selected}
                connection={connections[selected.id]}
                login={login && login.botId === selected.id ? login : null}
                codeVersion={changes}
                patch={patch}
                reload={reload}
                startLogin={startLogin}
                clearLogin={clearLogin}
                onDeleted={(id) => {
                  const rest = bots.filter((b) => b.id !== id);
                  setBots(rest);
                  setSelectedId(rest[0]?.id ?? null);
                }}
              />
            ) : (
              <div className="bots-empty" data-testid="bots-empty">
                <p>{t('bots.empty')}</p>
                <button className="btn-primary" onClick={() => setPicker(true)}>
                  {t('bots.add')}
                </button>
              </div>
            )}
          </div>
        </div>
        <div className="modal-actions">
          <button onClick={close}>{t('common.close')}</button>
        </div>
      </div>
    </div>
  );
}

function TypePicker({ onPick }: { onPick: (k: BotKind) => void }): ReactNode {
  const t = useT();
  const choices: Array<[BotKind, string, string]> = [
    ['wechat', 'bots.picker.wechat', 'bots.picker.wechatDesc'],
    ['feishu', 'bots.picker.feishu', 'bots.picker.feishuDesc'],
  ];
  return (
    <div className="bots-picker" data-testid="bots-picker">
      <h3>{t('bots.picker.title')}</h3>
      {choices.map(([kind, label, desc]) => (
        <button key={kind} className="bots-choice" data-testid={`bots-pick-${kind}`} onClick={() => onPick(kind)}>
          <KindIcon kind={kind} size={20} />
          <span>
            <span className="set-label">{t(label)}</span>
            <span className="set-desc">{t(desc)}</span>
          </span>
        </button>
      ))}
    </div>
  );
}

interface DetailProps {
  bot: BotRecord;
  connection: string | undefined;
  login: Login | null;
  codeVersion: number;
  patch: (id: string, change: Partial<BotRecord>) => void;
  reload: () => void;
  startLogin: (id: string) => Promise<void>;
  clearLogin: () => void;
  onDeleted: (id: string) => void;
}

function BotDetail({ bot, connection, login, codeVersion, patch, reload, startLogin, clearLogin, onDeleted }: DetailProps): ReactNode {
  const t = useT();
  const shown = shownName(bot, t('bots.defaultName'));
  const [editing, setEditing] = useState<string | null>(null);

  const commitRename = () => {
    if (editing === null) return;
    const name = renameTarget(bot, shown, editing);
    setEditing(null);
    if (name === null) return;
    patch(bot.id, { name });
    botsApi.rename(bot.id, name).catch((e) => {
      toast.error(t('bots.renameFailed', { e: errorText(e) }));
      reload();
    });
  };

  const setEnabled = (enabled: boolean) => {
    patch(bot.id, { enabled });
    botsApi.setEnabled(bot.id, enabled).catch((e) => {
      patch(bot.id, { enabled: !enabled });
      toast.error(t('bots.toggleFailed', { e: errorText(e) }));
    });
  };

  const setGranularity = (granularity: Granularity) => {
    const before = bot.replyGranularity;
    patch(bot.id, { replyGranularity: granularity });
    botsApi.setGranularity(bot.id, granularity).catch((e) => {
      patch(bot.id, { replyGranularity: before });
      toast.error(t('bots.granularity.saveFailed', { e: errorText(e) }));
    });
  };

  const unbind = async () => {
    const ok = await confirm({ title: t('bots.unbind.title'), description: t('bots.unbind.confirm', { name: shown }), confirmText: t('bots.unbind.button'), tone: 'danger' });
    if (!ok) return;
    try {
      await botsApi.unbind(bot.id);
      toast.success(t('bots.unbound', { name: shown }));
      clearLogin();
      reload();
    } catch (e) {
      toast.error(t('bots.unbindFailed', { e: errorText(e) }));
    }
  };

  const remove = async () => {
    const ok = await confirm({ title: t('bots.delete.title'), description: t('bots.delete.confirm', { name: shown }), confirmText: t('bots.delete.button'), tone: 'danger' });
    if (!ok) return;
    try {
      await botsApi.remove(bot.id);
      toast.success(t('bots.deleted', { name: shown }));
      onDeleted(bot.id);
    } catch (e) {
      toast.error(t('bots.deleteFailed', { e: errorText(e) }));
    }
  };

  return (
    <div className="bots-detail-body" data-testid="bot-detail" data-bot-id={bot.id}>
      <div className="bots-head">
        <KindIcon kind={bot.kind} size={22} />
        <div className="bots-head-text">
          {editing !== null ? (
            <input
              className="bots-name-input"
              data-testid="bot-name-input"
              aria-label={t('bots.rename')}
              autoFocus
              value={editing}
              onChange={(e) => setEditing(e.target.value)}
              onBlur={commitRename}
              onKeyDown={(e) => {
                if (e.nativeEvent.isComposing) return;
                if (e.key === 'Enter') e.currentTarget.blur();
                else if (e.key === 'Escape') {
                  e.stopPropagation();
                  setEditing(null);
                }
              }}
            />
          ) : (
            <span className="bots-name" data-testid="bot-name">
              {shown}
              <button className="icon-btn" data-testid="bot-rename" title={t('bots.rename')} aria-label={t('bots.rename')} onClick={() => setEditing(shown)}>
                <Pencil size={14} strokeWidth={1.75} aria-hidden="true" focusable="false" className="icon" />
              </button>
            </span>
          )}
          <span className="set-desc" data-testid="bot-status">
            {t(statusKey(bot, connection))}
          </span>
        </div>
        <label className="bots-switch">
          <input type="checkbox" role="switch" data-testid="bot-enabled" aria-label={t('bots.enabled')} checked={bot.enabled} onChange={(e) => setEnabled(e.target.checked)} />
          {t('bots.enabled')}
        </label>
      </div>

      <BindingCard bot={bot} login={login} startLogin={startLogin} unbind={() => void unbind()} />

      {bot.bound ? <ActivationCard botId={bot.id} version={codeVersion} /> : null}

      <section className="set-box">
        <h2>{t('bots.granularity.title')}</h2>
        <div className="set-row">
          <div className="set-text set-desc">{t('bots.granularity.desc')}</div>
          <select data-testid="bot-granularity" aria-label={t('bots.granularity.title')} value={bot.replyGranularity} onChange={(e) => setGranularity(e.target.value as Granularity)}>
            <option value="standard">{t('bots.granularity.standard')}</option>
            <option value="full">{t('bots.granularity.full')}</option>
          </select>
        </div>
      </section>

      <section className="set-box">
        <h2>{t('bots.delete.title')}</h2>
        <div className="set-row">
          <div className="set-text set-desc">{t('bots.delete.desc')}</div>
          <button className="btn-danger" data-testid="bot-delete" onClick={() => void remove()}>
            {t('bots.delete.button')}
          </button>
        </div>
      </section>
    </div>
  );
}

function BindingCard({ bot, login, startLogin, unbind }: { bot: BotRecord; login: Login | null; startLogin: (id: string) => Promise<void>; unbind: () => void }): ReactNode {
  const t = useT();
  const feishu = bot.kind === 'feishu';
  return (
    <section className="set-box" data-testid="bot-binding">
      <h2>{t('bots.binding.title')}</h2>
      {bot.bound ? (
        <div className="set-row">
          <div className="set-text">
            <div>{t(feishu ? 'bots.binding.boundFeishu' : 'bots.binding.boundWechat')}</div>
            <div className="bots-connected">{t('bots.conn.connected')}</div>
          </div>
          <button className="btn-danger" data-testid="bot-unbind" onClick={unbind}>
            {t('bots.unbind.button')}
          </button>
        </div>
      ) : (
        <>
          <div className="set-row">
            <div className="set-text set-desc">{t('bots.binding.unboundHint')}</div>
            <button className="btn-primary" data-testid="bot-login" disabled={loginBusy(login?.state)} onClick={() => void startLogin(bot.id)}>
              {t(feishu ? 'bots.binding.refreshFeishu' : 'bots.binding.refreshWechat')}
            </button>
          </div>
          {login ? (
            <div className="bots-login" data-testid="bot-login-state" data-state={login.state}>
              {showsQr(login.state, login.qr) ? <QrCode text={login.qr!} px={QR_PX} label={t('bots.binding.qr')} /> : null}
              <span>{t(`bots.login.${login.state}`)}</span>
            </div>
          ) : (
            <p className="set-desc" data-testid="bot-login-idle">
              {t(feishu ? 'bots.login.idleFeishu' : 'bots.login.idleWechat')}
            </p>
          )}
        </>
      )}
      {feishu ? <p className="set-desc">{t('bots.binding.feishuGroupHint')}</p> : null}
    </section>
  );
}

function ActivationCard({ botId, version }: { botId: string; version: number }): ReactNode {
  const t = useT();
  const [code, setCode] = useState<{ code: string; expiresAt: number | null } | null>(null);
  // An expired code is replaced by the program when asked; ask again the moment it expires.
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    let renew: ReturnType<typeof setTimeout> | undefined;
    botsApi.activationCode(botId).then(
      (r) => {
        if (!live) return;
        const expiresAt = typeof r?.expiresAt === 'number' ? r.expiresAt : null;
        setCode(typeof r?.code === 'string' ? { code: r.code, expiresAt } : null);
        if (expiresAt !== null) renew = setTimeout(() => setRound((n) => n + 1), Math.max(expiresAt - Date.now(), 0) + 500);
      },
      (e) => live && toast.error(t('bots.activation.failed', { e: errorText(e) })),
    );
    return () => {
      live = false;
      if (renew !== undefined) clearTimeout(renew);
    };
  }, [botId, version, round, t]);
  const expires = code?.expiresAt != null ? new Date(code.expiresAt) : null;
  return (
    <section className="set-box" data-testid="bot-activation">
      <h2>{t('bots.activation.title')}</h2>
      <div className="set-row">
        <div className="set-text set-desc">{t('bots.activation.desc')}</div>
        <code className="bots-code" data-testid="bot-activation-code">
          {code?.code ?? ''}
        </code>
      </div>
      {expires ? (
        <p className="set-desc" data-testid="bot-activation-expiry">
          {t('bots.activation.expires', {
            time: expires.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' }),
          })}
        </p>
      ) : null}
    </section>
  );
}
