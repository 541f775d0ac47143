// The new-group dialog: a name, a workspace, members picked from the library (or created on
// the spot with the member form), and automatic approval.
import { useEffect, useState, type ReactNode } from 'react';
import { create } from 'zustand';
import { useT } from '../../i18n/useT';
import { errorText } from '../../services/api';
import { useApp } from '../../services/store';
import { toast } from '../../services/toasts';
import { membersApi } from '../group_members/api';
import { MemberForm } from '../group_members/MemberForm';
import { DEFAULT_AVATAR, familyLabel, filterMembers, stripErrorPrefix, type GroupMember, type MemberFields } from '../group_members/model';
import { groupApi } from './api';
import { confirm } from '../../services/confirm';
import type { MenuItem } from '../../services/contextMenu';
import { currentLocale, translate } from '../../i18n';

const reason = (e: unknown) => stripErrorPrefix(errorText(e));

/** Which workspace the dialog was opened for; undefined while it is closed. */
export const useNewGroupDialog = create<{ forWorkspace: number | null | undefined }>(() => ({ forWorkspace: undefined }));
export const openNewGroupDialog = (workspaceId: number | null = null) => useNewGroupDialog.setState({ forWorkspace: workspaceId });

/** Reloads one workspace's chats into the sidebar. */
export async function reloadGroupChats(workspaceId: number): Promise<void> {
  try {
    const list = await groupApi.list(workspaceId);
    useApp.setState((s) => ({ groupChatsByWs: { ...s.groupChatsByWs, [workspaceId]: list } }));
  } catch (e) {
    console.error('list_group_chats failed:', e);
  }
}

/** The sidebar row's menu: delete, after a danger-toned confirmation. */
export function groupChatMenu(group: { id: number; title?: string | null; workspaceId?: number }): MenuItem[] {
  return [
    {
      id: 'delete',
      label: translate(currentLocale(), 'common.delete'),
      danger: true,
      run: async () => {
        const t = (k: string, p?: Record<string, string | number>) => translate(currentLocale(), k, p);
        const ok = await confirm({ title: t('groupChat.deleteTitle'), description: t('groupChat.deleteDesc', { title: group.title ?? '' }), confirmText: t('common.delete'), tone: 'danger' });
        if (!ok) return;
        try {
          await groupApi.delete(group.id);
          useApp.setState((s) => {
            const next: Record<number, unknown[]> = {};
            for (const [ws, list] of Object.entries(s.groupChatsByWs)) next[Number(ws)] = list.filter((g) => (g as { id?: number }).id !== group.id);
            return { groupChatsByWs: next };
          });
        } catch (e) {
          toast.error(t('groupChat.deleteFailed', { e: reason(e) }));
        }
      },
    },
  ];
}

export function NewGroupDialog(): ReactNode {
  const t = useT();
  const forWs = useNewGroupDialog((s) => s.forWorkspace);
  const workspaces = useApp((s) => s.workspaces);
  const bump = useApp((s) => s.bumpGroupMembersEpoch);
  const [name, setName] = useState('');
  const [wsId, setWsId] = useState<number | null>(null);
  const [library, setLibrary] = useState<GroupMember[]>([]);
  const [picked, setPicked] = useState<string[]>([]);
  const [search, setSearch] = useState('');
  const [yolo, setYolo] = useState(false);
  const [creatingMember, setCreatingMember] = useState(false);
  const [busy, setBusy] = useState(false);
  const open = forWs !== undefined;

  useEffect(() => {
    if (!open) return;
    setName('');
    setPicked([]);
    setSearch('');
    setYolo(false);
    setCreatingMember(false);
    setWsId(forWs ?? workspaces[0]?.id ?? null);
    membersApi.list().then(setLibrary, (e) => console.error('list_group_members failed:', e));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  if (!open) return null;
  const close = () => useNewGroupDialog.setState({ forWorkspace: undefined });
  const toggle = (id: string) => setPicked((p) => (p.includes(id) ? p.filter((x) => x !== id) : [...p, id]));

  const createMember = async (fields: MemberFields) => {
    try {
      const m = await membersApi.create(fields);
      toast.success(t('settings.groupMembers.createSuccess', { name: fields.name }));
      setLibrary((l) => [...l, m]);
      setPicked((p) => [...p, m.id]);
      bump();
      setCreatingMember(false);
    } catch (e) {
      toast.error(t('settings.groupMembers.saveError', { e: reason(e) }));
    }
  };
  const submit = async () => {
    if (wsId === null) return;
    setBusy(true);
    try {
      const g = await groupApi.create(wsId, name.trim(), picked);
      if (yolo) await groupApi.updateSettings(g.id, g.relayLimit, true, g.autoCompact, g.compactThreshold);
      toast.success(t('groupChat.created', { title: g.title }));
      close();
      await reloadGroupChats(wsId);
      const s = useApp.getState();
      s.loadGroupChatIntoPane(s.selectedPaneId, g.id);
      if (s.view !== 'workspace') s.setView('workspace');
    } catch (e) {
      toast.error(t('groupChat.createFailed', { e: reason(e) }));
    } finally {
      setBusy(false);
    }
  };
  const shown = library.length > 5 ? filterMembers(library, search) : library;
  const canCreate = name.trim() !== '' && picked.length > 0 && wsId !== null && !busy;
  return (
    <div className="modal-backdrop" onMouseDown={close}>
      <div className="modal gc-dialog" role="dialog" aria-label={t('groupChat.createTitle')} data-testid="gc-new-dialog" onMouseDown={(e) => e.stopPropagation()}>
        <h2>{t('groupChat.createTitle')}</h2>
        {creatingMember ? (
          <MemberForm member={null} initialName={search.trim()} onSubmit={createMember} onCancel={() => setCreatingMember(false)} />
        ) : (
          <>
            <label className="gc-field">
              {t('groupChat.nameLabel')}
              <input autoFocus data-testid="gc-new-name" maxLength={60} placeholder={t('groupChat.namePlaceholder')} value={name} onChange={(e) => setName(e.target.value)} />
            </label>
            <label className="gc-field">
              {t('groupChat.workspaceLabel')}
              <select value={wsId ?? ''} onChange={(e) => setWsId(e.target.value === '' ? null : Number(e.target.value))}>
                {workspaces.map((w) => (
                  <option key={w.id} value={w.id}>
                    {w.name}
                  </option>
                ))}
              </select>
            </label>
            <div className="gc-field">
              {t('groupChat.membersLabel')}
              {library.length > 5 ? <input placeholder={t('groupChat.searchPlaceholder')} value={search} onChange={(e) => setSearch(e.target.value)} /> : null}
              <ul className="gc-list">
                {shown.map((m) => (
                  <li
                    key={m.id}
                    role="checkbox"
                    aria-checked={picked.includes(m.id)}
                    tabIndex={0}
                    data-testid="gc-new-member"
                    className={picked.includes(m.id) ? 'on' : ''}
                    onClick={() => toggle(m.id)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter' || e.key === ' ') {
                        e.preventDefault();
                        toggle(m.id);
                      }
                    }}
                  >
                    {m.avatarEmoji || DEFAULT_AVATAR} <b>{m.name}</b> <span className="muted small">{familyLabel(m.cliKind)}</span> <span className="muted small">{m.description}</span>
                  </li>
                ))}
              </ul>
              <button className="btn link" onClick={() => setCreatingMember(true)}>
                {t('groupChat.createMember')}
              </button>
            </div>
            <label className="gc-field">
              <span>
                <input type="checkbox" role="switch" checked={yolo} onChange={(e) => setYolo(e.target.checked)} /> {t('groupChat.yoloLabel')}
              </span>
              <span className="muted small">{t('groupChat.yoloHint')}</span>
            </label>
            {name.trim() !== '' && picked.length === 0 ? <p className="muted small">{t('groupChat.membersRequired')}</p> : null}
            <div className="modal-actions">
              <button onClick={close}>{t('common.cancel')}</button>
              <button className="btn-primary" data-testid="gc-new-submit" disabled={!canCreate} onClick={() => void submit()}>
                {t('groupChat.createSubmit')}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
