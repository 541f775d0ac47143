// The member library page of the settings view: list, search, create, edit and delete the
// reusable members of group chats.
import { useEffect, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { errorText } from '../../services/api';
import { useConfirm } from '../../services/confirm';
import { useApp } from '../../services/store';
import { toast } from '../../services/toasts';
import { membersApi } from './api';
import { MemberForm } from './MemberForm';
import { DEFAULT_AVATAR, familyLabel, filterMembers, stripErrorPrefix, type GroupMember, type MemberFields } from './model';
import './groupMembers.css';

type Mode = { kind: 'list' } | { kind: 'new' } | { kind: 'edit'; member: GroupMember };

const reason = (e: unknown) => stripErrorPrefix(errorText(e));

export function GroupMembersPage(): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const epoch = useApp((s) => s.groupMembersEpoch);
  const bump = useApp((s) => s.bumpGroupMembersEpoch);
  const [members, setMembers] = useState<GroupMember[]>([]);
  const [search, setSearch] = useState('');
  const [mode, setMode] = useState<Mode>({ kind: 'list' });

  useEffect(() => {
    let live = true;
    membersApi.list().then(
      (list) => live && setMembers(Array.isArray(list) ? list : []),
      (e) => live && toast.error(t('settings.groupMembers.loadError', { e: reason(e) })),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [epoch]);

  const submit = async (fields: MemberFields) => {
    try {
      if (mode.kind === 'edit') {
        await membersApi.update(mode.member.id, fields);
        toast.success(t('settings.groupMembers.updateSuccess', { name: fields.name }));
      } else {
        await membersApi.create(fields);
        toast.success(t('settings.groupMembers.createSuccess', { name: fields.name }));
      }
      setMode({ kind: 'list' });
      bump();
    } catch (e) {
      toast.error(t('settings.groupMembers.saveError', { e: reason(e) }));
    }
  };

  const remove = async (m: GroupMember) => {
    const ok = await confirm({
      title: t('settings.groupMembers.deleteTitle'),
      description: t('settings.groupMembers.deleteConfirm', { name: m.name }),
      confirmText: t('common.delete'),
      tone: 'danger',
    });
    if (!ok) return;
    try {
      await membersApi.remove(m.id);
      toast.success(t('settings.groupMembers.deleteSuccess', { name: m.name }));
      bump();
    } catch (e) {
      toast.error(t('settings.groupMembers.deleteError', { e: reason(e) }));
    }
  };

  const header = (
    <>
      <h1>{t('settings.groupMembers.title')}</h1>
      <p className="set-desc">{t('settings.groupMembers.subtitle')}</p>
    </>
  );

  if (mode.kind !== 'list') {
    return (
      <div className="settings-page gm-page" data-testid="settings-page-groupMembers">
        {header}
        <MemberForm key={mode.kind === 'edit' ? mode.member.id : 'new'} member={mode.kind === 'edit' ? mode.member : null} onSubmit={submit} onCancel={() => setMode({ kind: 'list' })} />
      </div>
    );
  }

  const shown = filterMembers(members, search);
  return (
    <div className="settings-page gm-page" data-testid="settings-page-groupMembers">
      {header}
      <div className="gm-toolbar">
        <input className="gm-input gm-search" data-testid="member-search" placeholder={t('settings.groupMembers.searchPlaceholder')} value={search} onChange={(e) => setSearch(e.target.value)} />
        <button className="btn-primary" data-testid="member-add" onClick={() => setMode({ kind: 'new' })}>
          {t('settings.groupMembers.add')}
        </button>
      </div>
      {shown.length === 0 ? (
        <p className="set-desc" data-testid="member-empty">
          {t('settings.groupMembers.empty')}
        </p>
      ) : (
        <ul className="gm-list" data-testid="member-list">
          {shown.map((m) => (
            <li key={m.id} className="gm-item" data-testid="member-row">
              <span className="gm-item-avatar">{m.avatarEmoji === '' ? DEFAULT_AVATAR : m.avatarEmoji}</span>
              <div className="gm-item-text">
                <div className="gm-item-title">
                  <span className="gm-item-name">{m.name}</span>
                  <span className="pill gm-badge">{familyLabel(m.cliKind) + (m.model !== '' ? ` · ${m.model}` : '')}</span>
                </div>
                <div className="gm-item-desc" title={m.description}>
                  {m.description}
                </div>
              </div>
              <button className="btn small" onClick={() => setMode({ kind: 'edit', member: m })}>
                {t('common.edit')}
              </button>
              <button className="btn small" onClick={() => void remove(m)}>
                {t('common.delete')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
