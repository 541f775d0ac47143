// The chat's roster and settings: members removed and added from the library, the relay
// limit, automatic approval and the context swap.
import { useEffect, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { errorText } from '../../services/api';
import { useConfirm } from '../../services/confirm';
import { useApp } from '../../services/store';
import { toast } from '../../services/toasts';
import { DEFAULT_AVATAR, familyLabel, stripErrorPrefix, type GroupMember } from '../group_members/model';
import { groupApi, type GroupChatView } from './api';

const reason = (e: unknown) => stripErrorPrefix(errorText(e));

/** The relay limit the dialog accepts: a whole number from 1 to 99. */
export const validRelayLimit = (text: string) => /^\d+$/.test(text.trim()) && Number(text) >= 1 && Number(text) <= 99;

export function ManageDialog({ view, onClose, onChanged }: { view: GroupChatView; onClose: () => void; onChanged: () => void }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const epoch = useApp((s) => s.groupMembersEpoch);
  const [library, setLibrary] = useState<GroupMember[]>([]);
  const [limit, setLimit] = useState(String(view.group.relayLimit));
  const [yolo, setYolo] = useState(view.group.yolo);
  const [autoCompact, setAutoCompact] = useState(view.group.autoCompact);
  const [threshold, setThreshold] = useState(view.group.compactThreshold);
  const [saving, setSaving] = useState(false);
  const g = view.group.id;

  useEffect(() => {
    groupApi.members().then(setLibrary, (e) => console.error('list_group_members failed:', e));
  }, [epoch]);

  const remove = async (m: GroupMember) => {
    const ok = await confirm({ title: t('groupChat.removeTitle'), description: t('groupChat.removeDesc', { name: m.name }), confirmText: t('groupChat.removeMember'), tone: 'danger' });
    if (!ok) return;
    try {
      await groupApi.removeMember(g, m.id);
      onChanged();
    } catch (e) {
      toast.error(t('groupChat.removeFailed', { e: reason(e) }));
    }
  };
  const add = async (m: GroupMember) => {
    try {
      await groupApi.addMember(g, m.id);
      onChanged();
    } catch (e) {
      toast.error(t('groupChat.addFailed', { e: reason(e) }));
    }
  };
  const save = async () => {
    setSaving(true);
    try {
      await groupApi.updateSettings(g, Number(limit), yolo, autoCompact, threshold);
      toast.success(t('groupChat.settingsSaved'));
      onChanged();
    } catch (e) {
      toast.error(t('groupChat.settingsFailed', { e: reason(e) }));
    } finally {
      setSaving(false);
    }
  };
  const onRoster = new Set(view.members.map((r) => r.member.id));
  const others = library.filter((m) => !onRoster.has(m.id));
  return (
    <div className="modal-backdrop" onMouseDown={onClose}>
      <div className="modal gc-dialog" role="dialog" aria-label={t('groupChat.manageTitle')} data-testid="gc-manage-dialog" onMouseDown={(e) => e.stopPropagation()}>
        <h2>{t('groupChat.manageTitle')}</h2>
        <h3>{t('groupChat.membersSection')}</h3>
        <ul className="gc-list">
          {view.members.map((r) => (
            <li key={r.member.id} data-testid="gc-manage-member">
              {r.member.avatarEmoji || DEFAULT_AVATAR} <b>{r.member.name}</b> <span className="muted small">{familyLabel(r.member.cliKind)}</span>
              <span className="spacer" />
              <button className="btn small" onClick={() => void remove(r.member)}>
                {t('groupChat.removeMember')}
              </button>
            </li>
          ))}
          {others.map((m) => (
            <li key={m.id} data-testid="gc-manage-candidate">
              {m.avatarEmoji || DEFAULT_AVATAR} <b>{m.name}</b> <span className="muted small">{m.description}</span>
              <span className="spacer" />
              <button className="btn small" onClick={() => void add(m)}>
                {t('groupChat.addMember')}
              </button>
            </li>
          ))}
          {others.length === 0 ? <li className="muted small">{t('groupChat.noMoreMembers')}</li> : null}
        </ul>
        <h3>{t('groupChat.settingsSection')}</h3>
        <label className="gc-field">
          {t('groupChat.relayLimit')}
          <input data-testid="gc-relay-limit" value={limit} onChange={(e) => setLimit(e.target.value)} />
        </label>
        <label className="gc-field">
          <input type="checkbox" role="switch" checked={yolo} onChange={(e) => setYolo(e.target.checked)} /> {t('groupChat.yoloLabel')}
        </label>
        <label className="gc-field">
          <input type="checkbox" role="switch" checked={autoCompact} onChange={(e) => setAutoCompact(e.target.checked)} /> {t('groupChat.autoCompact')}
        </label>
        <label className="gc-field">
          {t('groupChat.compactThreshold')} {Math.round(threshold * 100)}%
          <input type="range" min={0.5} max={1} step={0.05} value={threshold} onChange={(e) => setThreshold(Number(e.target.value))} />
        </label>
        <div className="modal-actions">
          <button onClick={onClose}>{t('common.close')}</button>
          <button className="btn-primary" data-testid="gc-save-settings" disabled={saving || !validRelayLimit(limit)} onClick={() => void save()}>
            {t('groupChat.saveSettings')}
          </button>
        </div>
      </div>
    </div>
  );
}
