// The member form's model picker: a button with the chosen model, opening a searchable list of
// the family's models grouped by source, with "默认（CLI 默认）" first.
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { useApp } from '../../services/store';
import { providerRows, useProviderList } from '../../services/providers';
import { usePopup } from '../../services/popup';
import { modelEntries, modelLabel, searchEntries, type MemberFields, type ModelEntry } from './model';

export function ModelChoice({ fields, onChoose }: { fields: MemberFields; onChoose: (model: string, providerId: string) => void }): ReactNode {
  const t = useT();
  const rows = providerRows(useProviderList());
  const entries = useMemo(() => modelEntries(fields.cliKind, rows), [fields.cliKind, rows]);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const box = useRef<HTMLDivElement>(null);

  usePopup(open, () => setOpen(false), box);

  const choose = (model: string, providerId: string) => {
    onChoose(model, providerId);
    setOpen(false);
    setSearch('');
  };
  const shown = searchEntries(entries, search);
  const groups: Array<[string, ModelEntry[]]> = [];
  for (const e of shown) {
    const last = groups[groups.length - 1];
    if (last && last[0] === e.group) last[1].push(e);
    else groups.push([e.group, [e]]);
  }
  const isChosen = (e: ModelEntry) => e.model === fields.model && e.providerId === fields.providerId;

  return (
    <div className="gm-model" ref={box}>
      <button type="button" className="btn gm-model-button" data-testid="member-model" onClick={() => setOpen(!open)}>
        {modelLabel(fields, entries, t('settings.groupMembers.modelDefault'))}
      </button>
      {open ? (
        <div className="gm-model-pop" data-testid="member-model-picker">
          <input autoFocus className="gm-input" placeholder={t('settings.groupMembers.modelSearch')} value={search} onChange={(e) => setSearch(e.target.value)} />
          <div className="gm-model-list">
            <button type="button" className={`gm-model-entry${fields.model === '' && fields.providerId === '' ? ' on' : ''}`} onClick={() => choose('', '')}>
              {t('settings.groupMembers.modelDefault')}
            </button>
            {groups.map(([group, list]) => (
              <div key={group} className="gm-model-group">
                <div className="gm-model-head">{group}</div>
                {list.map((e) => (
                  <button type="button" key={`${e.providerId}\u0000${e.model}`} className={`gm-model-entry${isChosen(e) ? ' on' : ''}`} onClick={() => choose(e.model, e.providerId)}>
                    {e.model}
                  </button>
                ))}
              </div>
            ))}
            {shown.length === 0 && search.trim() !== '' ? <div className="set-desc">{t('settings.groupMembers.modelNoMatch')}</div> : null}
          </div>
          <button type="button" className="btn link" onClick={() => useApp.getState().openSettings('modelProviders')}>
            {t('settings.groupMembers.manageProviders')}
          </button>
        </div>
      ) : null}
    </div>
  );
}
