// The share bar under a task's transcript while its share selection is open, and the
// success dialog of a created share.
import { useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { useApp } from '../../services/store';
import { toast } from '../../services/toasts';
import { errorText } from '../../services/api';
import { openerPlugin } from '../../services/shellPlugins';
import type { Row } from '../chat/model';
import { shareApi, type ShareRecord } from './api';
import { buildMessages, errorNoticeKey, openable, selectableKeys, shareLink } from './model';
import { itemsOfRows, useShareSelect } from './selectStore';
import './share.css';

const DAYS = [1, 3, 7] as const;

function taskNames(taskId: number): { workspaceName: string; taskTitle: string } {
  const s = useApp.getState();
  for (const list of Object.values(s.tasksByWs)) {
    const task = list.find((x) => x.id === taskId);
    if (task) return { workspaceName: s.workspaces.find((w) => w.id === task.workspace_id)?.name ?? '', taskTitle: task.title ?? '' };
  }
  return { workspaceName: '', taskTitle: '' };
}

function copyText(text: string, t: ReturnType<typeof useT>) {
  return navigator.clipboard.writeText(text).then(
    () => toast.success(t('share.copied')),
    () => toast.error(t('share.copyFailed')),
  );
}

function SuccessDialog({ record, onClose }: { record: ShareRecord; onClose: () => void }): ReactNode {
  const t = useT();
  const link = shareLink(record);
  const until = new Date(record.expiresAt * 1000).toLocaleString();
  return (
    <div className="modal-backdrop" onMouseDown={onClose}>
      <div className="modal share-done" role="dialog" aria-label={t('share.done.title')} data-testid="share-done" onMouseDown={(e) => e.stopPropagation()}>
        <h2>{t('share.done.title')}</h2>
        <div className="share-link" data-testid="share-done-link">
          {link}
        </div>
        <div className="share-field">
          <button className="btn small" onClick={() => void copyText(link, t)} data-testid="share-done-copy">
            {t('share.done.copyLink')}
          </button>
          {openable(record.url) ? (
            <button className="btn small" onClick={() => void openerPlugin.openUrl(link)} data-testid="share-done-open">
              {t('share.manager.open')}
            </button>
          ) : null}
        </div>
        {record.password ? (
          <div className="share-field" data-testid="share-done-password">
            <span className="share-label">{t('share.done.password')}</span>
            <code>{record.password}</code>
            <button className="btn small" onClick={() => void copyText(record.password!, t)}>
              {t('share.done.copyPassword')}
            </button>
          </div>
        ) : null}
        <p className="set-desc" data-testid="share-done-meta">
          {t('share.done.meta', { n: record.messageCount, time: until })}
          {record.password ? <span className="share-badge">{t('share.done.locked')}</span> : null}
        </p>
        <div className="modal-actions">
          <button className="btn-primary" onClick={onClose} data-testid="share-done-close">
            {t('common.done')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ShareBar({ taskId, rows }: { taskId: number; rows: Row[] }): ReactNode {
  const t = useT();
  const sel = useShareSelect((s) => (s.select?.taskId === taskId ? s.select : null));
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<ShareRecord | null>(null);
  const close = () => {
    setDone(null);
    useShareSelect.getState().exit();
  };
  if (done) return <SuccessDialog record={done} onClose={close} />;
  if (!sel) return null;
  // Only while a selection is open: a streaming conversation renders this bar every frame.
  const items = itemsOfRows(rows);
  const keys = selectableKeys(items, sel.withTools);
  const count = keys.filter((k) => sel.selected.has(k)).length;
  const all = keys.length > 0 && count === keys.length;
  const create = async () => {
    setBusy(true);
    try {
      const record = await shareApi.create({
        taskId,
        ...taskNames(taskId),
        expiresInDays: sel.expiresInDays,
        messages: buildMessages(items, sel.selected, sel.withTools),
        withPassword: sel.withPassword,
      });
      setDone(record);
      shareApi.list().then(
        (v) => useApp.getState().set('shares', v),
        (e) => console.error('share_list failed:', e),
      );
    } catch (e) {
      console.error('share create failed:', e);
      toast.error(t(errorNoticeKey(errorText(e))));
    } finally {
      setBusy(false);
    }
  };
  const st = useShareSelect.getState();
  return (
    <div className="share-bar" data-testid="share-bar">
      <label className="share-check">
        <input type="checkbox" checked={all} onChange={() => st.toggleAll(items)} data-testid="share-all" />
        {t('share.bar.all')}
      </label>
      <span className="share-count" data-testid="share-count">
        {t('share.bar.count', { n: count })}
      </span>
      <span className="share-label-inline">{t('share.bar.expiry')}</span>
      {DAYS.map((d) => (
        <button key={d} className={`share-day${sel.expiresInDays === d ? ' on' : ''}`} aria-pressed={sel.expiresInDays === d} onClick={() => st.setDays(d)} data-testid={`share-days-${d}`}>
          {t('share.bar.days', { n: d })}
        </button>
      ))}
      <label className="share-check">
        <input type="checkbox" checked={sel.withTools} onChange={(e) => st.setWithTools(items, e.target.checked)} data-testid="share-with-tools" />
        {t('share.bar.withTools')}
      </label>
      <label className="share-check">
        <input type="checkbox" checked={sel.withPassword} onChange={(e) => st.setWithPassword(e.target.checked)} data-testid="share-with-password" />
        {t('share.bar.withPassword')}
      </label>
      <span className="share-spacer" />
      <button className="btn small" onClick={() => st.exit()} data-testid="share-cancel">
        {t('common.cancel')}
      </button>
      <button className="btn-primary small" disabled={busy || count === 0} onClick={() => void create()} data-testid="share-create">
        {busy ? (
          <>
            <span className="share-spinner" /> {t('share.bar.creating')}
          </>
        ) : (
          t('share.bar.create')
        )}
      </button>
    </div>
  );
}
