// The three selectors of a dsh task's bar: agent preset, model (a TarnWheel provider's model,
// or the preset's own) and permission preset. On a task each choice goes through
// set_task_dsh_config with the other two values unchanged and the answered task replaces the
// window's copy; on a draft it only changes the draft.
import { useEffect, useState, type ReactNode } from 'react';
import { reloadProviders, useProviderList } from '../../../services/providers';
import { Picker, PickerItem as Item } from '../../providers/ModelPicker';
import { useApp } from '../../../services/store';
import type { Task } from '../../../services/types';
import { useT } from '../../../i18n/useT';
import { dshApi } from './api';
import { DSH_PERMISSIONS, dshModelShort, dshModelValue, dshPermissionOf, dshProviderGroups, presetGroups, presetLabel, type DshPreset } from './model';
import { phraseWithValue } from '../../chat/Select';
import './dsh.css';

export interface DshConfig {
  preset: string | null;
  model: string | null;
  permission: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export const dshConfigOfTask = (task: Task): DshConfig => ({ preset: text(task.dsh_preset), model: text(task.dsh_model), permission: text(task.dsh_permission) });

/** Stores a task's changed dsh settings; a failure is logged and the task stays as it was. */
export async function saveTaskDshConfig(taskId: number, next: DshConfig): Promise<void> {
  try {
    const task = await dshApi.setTaskConfig(taskId, next.preset, next.model, next.permission);
    if (task && typeof task === 'object') useApp.getState().upsertTask(task);
  } catch (e) {
    console.error('set_task_dsh_config failed:', e);
  }
}

export function DshPresetSelect({ value, onChange, testId }: { value: string | null; onChange: (preset: string) => void; testId: string }): ReactNode {
  const t = useT();
  const [presets, setPresets] = useState<DshPreset[]>([]);
  useEffect(() => {
    let live = true;
    dshApi.presetsList().then(
      (l) => live && setPresets(Array.isArray(l) ? l : []),
      (e) => console.error('dsh_presets_list failed:', e),
    );
    return () => {
      live = false;
    };
  }, []);
  const current = presets.find((p) => p.id === value);
  const groups = presetGroups(presets);
  return (
    <Picker label={t('selectorBar.dsh.preset')} button={current ? presetLabel(current) : (value ?? t('selectorBar.dsh.presetPlaceholder'))} testId={testId}>
      {(close) =>
        presets.length === 0 ? (
          <Item title={t('selectorBar.dsh.noPresets')} disabled />
        ) : (
          ([
            ['system', 'selectorBar.dsh.systemPresets'],
            ['user', 'selectorBar.dsh.userPresets'],
          ] as const).map(([g, key]) =>
            groups[g].length === 0 ? null : (
              <div key={g}>
                <div className="model-picker-group">{t(key)}</div>
                {groups[g].map((p) => (
                  <Item
                    key={p.id}
                    on={p.id === value}
                    title={presetLabel(p)}
                    description={p.description}
                    testId={`dsh-preset-option-${p.id}`}
                    onPick={() => {
                      close();
                      if (p.id !== value) onChange(p.id);
                    }}
                  />
                ))}
              </div>
            ),
          )
        )
      }
    </Picker>
  );
}

function ModelPanel({ value, onPick }: { value: string | null; onPick: (model: string | null) => void }): ReactNode {
  const t = useT();
  const providers = useProviderList();
  const [search, setSearch] = useState('');
  const groups = providers.state === 'ready' ? dshProviderGroups(providers.list, search) : [];
  return (
    <>
      <input autoFocus data-testid="dsh-model-search" placeholder={t('selectorBar.dsh.modelSearch')} aria-label={t('selectorBar.dsh.modelSearch')} value={search} onChange={(e) => setSearch(e.target.value)} />
      <Item on={value === null} title={t('selectorBar.dsh.followPreset')} testId="dsh-model-follow" onPick={() => onPick(null)} />
      {providers.state === 'loading' ? (
        <div className="model-picker-note">{t('selectorBar.dsh.providersLoading')}</div>
      ) : providers.state === 'failed' ? (
        <div className="model-picker-note field-error">{t('selectorBar.dsh.providersFailed')}</div>
      ) : groups.length === 0 ? (
        <div className="model-picker-note" data-testid="dsh-model-none">
          {t('selectorBar.dsh.noProviders')}
        </div>
      ) : (
        groups.map((g) => (
          <div key={g.id}>
            <div className="model-picker-group">{g.name}</div>
            {g.models.map((m) => {
              const v = dshModelValue(g.id, m);
              return <Item key={v} on={v === value} title={m} testId={`dsh-model-option-${v}`} onPick={() => onPick(v)} />;
            })}
          </div>
        ))
      )}
    </>
  );
}

export function DshModelSelect({ value, onChange, testId }: { value: string | null; onChange: (model: string | null) => void; testId: string }): ReactNode {
  const t = useT();
  return (
    <Picker label={t('selectorBar.dsh.model')} button={dshModelShort(value) ?? t('selectorBar.dsh.followPreset')} testId={testId} onOpen={() => void reloadProviders()}>
      {(close) => (
        <ModelPanel
          value={value}
          onPick={(m) => {
            close();
            if (m !== value) onChange(m);
          }}
        />
      )}
    </Picker>
  );
}

export function DshPermissionSelect({ value, onChange, testId }: { value: string; onChange: (permission: string) => void; testId: string }): ReactNode {
  const t = useT();
  const label = t('selectorBar.dsh.permission');
  const known = DSH_PERMISSIONS.some(([v]) => v === value);
  return (
    <label className="setting" title={label}>
      <span className="muted small">{label}</span>
      <select value={value} data-testid={testId} onChange={(e) => onChange(e.target.value)}>
        {DSH_PERMISSIONS.map(([v, key]) => (
          <option key={v} value={v}>
            {phraseWithValue(t(key), v)}
          </option>
        ))}
        {known ? null : <option value={value}>{value}</option>}
      </select>
    </label>
  );
}

/** The three selectors over one configuration; `prefix` names their test ids. */
export function DshSelectors({ config, onChange, prefix }: { config: DshConfig; onChange: (next: DshConfig) => void; prefix: string }): ReactNode {
  return (
    <>
      <DshPresetSelect value={config.preset} testId={`${prefix}-dsh-preset`} onChange={(preset) => onChange({ ...config, preset })} />
      <DshModelSelect value={config.model} testId={`${prefix}-dsh-model`} onChange={(model) => onChange({ ...config, model })} />
      <DshPermissionSelect value={dshPermissionOf(config.permission)} testId={`${prefix}-dsh-permission`} onChange={(permission) => onChange({ ...config, permission })} />
    </>
  );
}
