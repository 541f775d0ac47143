// Codex's own dialog for a new skill: a name and a description, written by the window.
import { useState, type ReactNode } from 'react';
import { errorText } from '../../../services/api';
import { toast } from '../../../services/toasts';
import { useT } from '../../../i18n/useT';
import { skillsApi } from '../../skills/api';

export function CodexSkillDialog({ onClose, onCreated }: { onClose: () => void; onCreated: () => Promise<void> }): ReactNode {
  const t = useT();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    setBusy(true);
    try {
      await skillsApi.createCodex(trimmed, description.trim());
      toast.success(t('settings.skills.created', { name: trimmed }));
      setName('');
      setDescription('');
      await onCreated();
    } catch (e) {
      toast.error(t('settings.skills.createError', { e: errorText(e) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="modal-backdrop">
      <div className="modal skills-codex" role="dialog" aria-label={t('settings.skills.codexTitle')} data-testid="skills-codex-dialog">
        <h2>{t('settings.skills.codexTitle')}</h2>
        <label className="skills-field">
          {t('settings.skills.fieldName')}
          <input value={name} placeholder={t('settings.skills.placeholderName')} data-testid="skills-codex-name" onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="skills-field">
          {t('settings.skills.fieldDescription')}
          <textarea rows={3} value={description} placeholder={t('settings.skills.placeholderDescription')} data-testid="skills-codex-description" onChange={(e) => setDescription(e.target.value)} />
        </label>
        <div className="modal-actions">
          <button className="btn" data-dismiss onClick={onClose} disabled={busy}>
            {t('common.cancel')}
          </button>
          <button className="btn primary" data-testid="skills-codex-submit" disabled={busy || !name.trim()} onClick={() => void submit()}>
            {busy ? t('settings.skills.creating') : t('settings.skills.createButton')}
          </button>
        </div>
      </div>
    </div>
  );
}
