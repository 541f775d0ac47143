// The share manager: the shares made here, active ones with copy, open and revoke, expired
// ones dimmed with only "清除记录". It reloads the list on opening and after every change.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { useApp } from '../../services/store';
import { toast } from '../../services/toasts';
import { confirm } from '../../services/confirm';
import { errorText } from '../../services/api';
import { openerPlugin } from '../../services/shellPlugins';
import { Icon } from '../../services/icons';
import { shareApi, type ShareRecord } from './api';
import { errorNoticeKey, isActive, openable, remaining, shareLink } from './model';
import './share.css';

export function ShareManager({ onClose }: { onClose: () => void }): ReactNode {
  const t = useT();
  const [list, setList] = useState<ShareRecord[]>([]);
  const reload = useCallback(() => {
    shareApi.list().then(
      (v) => {
        setList(v);
        useApp.getState().set('shares', v);
      },
      (e) => console.error('share_list failed:', e),
    );
  }, []);
  useEffect(reload, [reload]);
  useEffect(() => {
    // In-app browser views hide their native view while a dialog is above them.
    useApp.getState().pushOverlay();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      useApp.getState().popOverlay();
    };
  }, [onClose]);
  const now = Date.now();
  const active = list.filter((r) => isActive(r, now));
  const expired = list.filter((r) => !isActive(r, now));
  const copy = (text: string) =>
    navigator.clipboard.writeText(text).then(
      () => toast.success(t('share.copied')),
      () => toast.error(t('share.copyFailed')),
    );
  const revoke = async (r: ShareRecord) => {
    const yes = await confirm({ title: t('share.manager.revokeTitle'), description: t('share.manager.revokeBody'), tone: 'danger' });
    if (!yes) return;
    try {
      await shareApi.revoke(r.shareId);
      toast.success(t('share.manager.revoked'));
    } catch (e) {
      console.error('share revoke failed:', e);
      toast.error(t(errorNoticeKey(errorText(e))));
    }
    reload();
  };
  const clear = (r: ShareRecord) =>
    shareApi.clear(r.shareId).then(reload, (e) => {
      console.error('share_clear_record failed:', e);
      reload();
    });
  const meta = (r: ShareRecord) => t('share.manager.meta', { ws: r.workspaceName, n: r.messageCount });
  return (
    <div className="modal-backdrop" onMouseDown={onClose}>
      <div className="modal share-manager" role="dialog" aria-label={t('share.manager.title')} data-testid="share-manager" onMouseDown={(e) => e.stopPropagation()}>
        <h2>{t('share.manager.title')}</h2>
        <p className="set-desc" data-testid="share-manager-subtitle">
          {t('share.manager.subtitle', { active: active.length, expired: expired.length })}
        </p>
        {list.length === 0 ? <p className="share-empty">{t('share.manager.empty')}</p> : null}
        {active.map((r) => {
          const left = remaining(r, now);
          return (
            <div className="share-row" key={r.shareId} data-testid={`share-row-${r.shareId}`}>
              <div className="share-row-text">
                <div className="share-row-title">
                  {r.taskTitle}
                  {r.password ? (
                    <span className="share-lock" title={t('share.manager.locked')} aria-label={t('share.manager.locked')}>
                      <Icon name="lock" size={12} />
                    </span>
                  ) : null}
                </div>
                <div className="share-row-meta">
                  {meta(r)} · {t(`share.manager.${left.key}`, { n: left.n })}
                </div>
              </div>
              <button className="btn small" onClick={() => void copy(shareLink(r))} data-testid={`share-copy-${r.shareId}`}>
                {t('share.manager.copy')}
              </button>
              {openable(r.url) ? (
                <button className="btn small" onClick={() => void openerPlugin.openUrl(shareLink(r))} data-testid={`share-open-${r.shareId}`}>
                  {t('share.manager.open')}
                </button>
              ) : null}
              <button className="btn small danger" onClick={() => void revoke(r)} data-testid={`share-revoke-${r.shareId}`}>
                {t('share.manager.revoke')}
              </button>
            </div>
          );
        })}
        {expired.map((r) => (
          <div className="share-row expired" key={r.shareId} data-testid={`share-row-${r.shareId}`}>
            <div className="share-row-text">
              <div className="share-row-title">{r.taskTitle}</div>
              <div className="share-row-meta">
                {meta(r)} · {t('share.manager.expired')}
              </div>
            </div>
            <button className="btn small" onClick={() => void clear(r)} data-testid={`share-clear-${r.shareId}`}>
              {t('share.manager.clear')}
            </button>
          </div>
        ))}
        <div className="modal-actions">
          <button className="btn-primary" onClick={onClose}>
            {t('common.close')}
          </button>
        </div>
      </div>
    </div>
  );
}
