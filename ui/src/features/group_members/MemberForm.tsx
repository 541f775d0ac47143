// The member form: used by the member library page and, to add a member on the spot, by the
// new-group dialog. It hands its eight values to the caller's submit handler.
import { useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { useApp } from '../../services/store';
import { toast } from '../../services/toasts';
import { ModelChoice } from './ModelChoice';
import { choiceLabel } from '../chat/Select';
import {
  avatarChoices,
  DEFAULT_AVATAR,
  effortChoices,
  familyChoices,
  initialFields,
  isReservedName,
  permissionChoices,
  permissionText,
  withFamily,
  type GroupMember,
  type MemberFields,
} from './model';

export interface MemberFormProps {
  member: GroupMember | null;
  initialName?: string;
  /** Resolves when the save is over, whatever its outcome; the form stays usable meanwhile. */
  onSubmit: (fields: MemberFields) => Promise<void>;
  onCancel: () => void;
}

export function MemberForm({ member, initialName, onSubmit, onCancel }: MemberFormProps): ReactNode {
  const t = useT();
  const betas = useApp();
  const [fields, setFields] = useState<MemberFields>(() => initialFields(member, initialName));
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<MemberFields>) => setFields((f) => ({ ...f, ...patch }));

  const families = familyChoices(betas);
  if (!families.some(([v]) => v === fields.cliKind)) families.push([fields.cliKind, fields.cliKind]);
  const avatar = fields.avatarEmoji === '' ? DEFAULT_AVATAR : fields.avatarEmoji;

  const save = async () => {
    if (isReservedName(fields.name)) {
      toast.error(t('settings.groupMembers.reservedName'));
      return;
    }
    setSaving(true);
    try {
      await onSubmit(fields);
    } finally {
      setSaving(false);
    }
  };

  return (
    <form
      className="gm-form"
      data-testid="member-form"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <div className="gm-field">
        <span className="gm-label">{t('settings.groupMembers.fieldAvatar')}</span>
        <div className="gm-avatars" role="radiogroup" aria-label={t('settings.groupMembers.fieldAvatar')}>
          {avatarChoices(fields.avatarEmoji).map((a) => (
            <button type="button" key={a} role="radio" aria-checked={a === avatar} className={`gm-avatar${a === avatar ? ' on' : ''}`} onClick={() => set({ avatarEmoji: a })}>
              {a}
            </button>
          ))}
        </div>
      </div>
      <label className="gm-field">
        <span className="gm-label">{t('settings.groupMembers.fieldName')}</span>
        <input autoFocus className="gm-input" data-testid="member-name" value={fields.name} onChange={(e) => set({ name: e.target.value })} />
      </label>
      <label className="gm-field">
        <span className="gm-label">{t('settings.groupMembers.fieldDescription')}</span>
        <textarea className="gm-input" rows={4} data-testid="member-description" value={fields.description} onChange={(e) => set({ description: e.target.value })} />
      </label>
      <div className="gm-row">
        <label className="gm-field">
          <span className="gm-label">{t('settings.groupMembers.fieldCli')}</span>
          <select data-testid="member-cli" value={fields.cliKind} onChange={(e) => setFields((f) => withFamily(f, e.target.value))}>
            {families.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <div className="gm-field">
          <span className="gm-label">{t('settings.groupMembers.fieldModel')}</span>
          <ModelChoice fields={fields} onChoose={(model, providerId) => set({ model, providerId })} />
        </div>
        <label className="gm-field">
          <span className="gm-label">{t('settings.groupMembers.fieldEffort')}</span>
          <select data-testid="member-effort" value={fields.effort} onChange={(e) => set({ effort: e.target.value })}>
            {effortChoices(fields.cliKind, fields.effort).map((v) => (
              <option key={v} value={v}>
                {v === '' ? t('settings.groupMembers.effortDefault') : choiceLabel(t, 'effort', v)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label className="gm-field">
        <span className="gm-label">{t('settings.groupMembers.fieldPermission')}</span>
        <select data-testid="member-permission" value={fields.permissionMode} onChange={(e) => set({ permissionMode: e.target.value })}>
          {permissionChoices(fields.cliKind, fields.permissionMode).map((p) => (
            <option key={p.value} value={p.value}>
              {permissionText(t, fields.cliKind, p)}
            </option>
          ))}
        </select>
      </label>
      <div className="gm-actions">
        <button type="button" className="btn" onClick={onCancel}>
          {t('settings.groupMembers.cancel')}
        </button>
        <button type="submit" className="btn-primary" data-testid="member-save" disabled={saving || fields.name.trim() === ''}>
          {t('settings.groupMembers.save')}
        </button>
      </div>
    </form>
  );
}
