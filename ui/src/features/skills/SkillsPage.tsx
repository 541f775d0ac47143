// The skills settings page: one family at a time, its skills searched, switched where the
// family allows it (flipped at once, put back on failure), shown in a detail dialog, and
// created: Codex through its dialog, the others through a skill-creator task.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { errorText } from '../../services/api';
import { useApp } from '../../services/store';
import { configLabel, sharedFamily } from '../../services/families';
import { toast } from '../../services/toasts';
import { useWindowData } from '../../services/windowData';
import { effectiveContext } from '../../services/globalEvents';
import { openerPlugin } from '../../services/shellPlugins';
import { invoke } from '../../services/api';
import { useT } from '../../i18n/useT';
import { dshApi } from '../agents/dsh/api';
import { DshFeaturePanel } from '../agents/dsh/DshPage';
import { dshFeatureVisible } from '../agents/dsh/model';
import { useActiveWorkspaceId } from '../agents/pi/PiPage';
import { skillsApi } from './api';
import { startSkillCreatorTask } from './actions';
import {
  canCreateSkill,
  canToggleSkill,
  chosenSkillFamily,
  descriptionKey,
  filterSkills,
  pluginScopeKey,
  scopeKey,
  skillFamilies,
  type SkillEntry,
  type SkillFamily,
} from './model';
import './skills.css';

/** dsh's tab: beta on, dsh installed, and its skills feature not reported missing. */
function useDshSkillsReady(): boolean {
  const beta = useApp((s) => s.dshBeta);
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    if (!beta) {
      setReady(false);
      return;
    }
    Promise.all([dshApi.pageStatus(), dshApi.features()]).then(
      ([status, features]) => {
        if (live) setReady(dshFeatureVisible(true, status, Array.isArray(features) ? features : [], 'skills'));
      },
      (e) => console.error('dsh status failed:', e),
    );
    return () => {
      live = false;
    };
  }, [beta]);
  return ready;
}

export function SkillsPage(): ReactNode {
  const s = useApp();
  const dshReady = useDshSkillsReady();
  const families = skillFamilies({ ...s, dshReady });
  // The shared family choice knows no dsh; its tab is chosen on this page only.
  const [dshChosen, setDshChosen] = useState(false);
  const family = dshChosen && dshReady ? 'dsh' : chosenSkillFamily(families, sharedFamily(s.settingsCliFamily));
  const choose = (f: SkillFamily) => {
    setDshChosen(f === 'dsh');
    if (f !== 'dsh') s.set('settingsCliFamily', f);
  };
  const workspaceId = useActiveWorkspaceId();
  return (
    <div className="settings-page" data-testid="settings-page-skills" data-family={family}>
      <div className="skills-family-tabs" role="tablist" data-testid="family-tabs">
        {families.map((f) => (
          <button key={f} role="tab" aria-selected={f === family} className={`skills-family-tab${f === family ? ' on' : ''}`} data-testid={`family-tab-${f}`} onClick={() => choose(f)}>
            {configLabel(f)}
          </button>
        ))}
      </div>
      <Skills key={`${family}-${workspaceId}`} family={family} workspaceId={workspaceId} />
      <DshFeaturePanel feature="skills" />
    </div>
  );
}

function Skills({ family, workspaceId }: { family: SkillFamily; workspaceId: number | null }): ReactNode {
  const t = useT();
  const palette = useWindowData((w) => w.slashCommands);
  const [list, setList] = useState<SkillEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [query, setQuery] = useState('');
  const [detail, setDetail] = useState<SkillEntry | null>(null);
  const [codexOpen, setCodexOpen] = useState(false);

  const load = useCallback(async () => {
    try {
      setList(await skillsApi.list(workspaceId, family));
    } catch (e) {
      toast.error(t('settings.skills.loadError', { e: errorText(e) }));
    }
    setLoaded(true);
  }, [workspaceId, family, t]);
  // Also when the palette's list changes: a skill added or removed on disk shows there first.
  useEffect(() => {
    void load();
  }, [load, palette]);

  const toggle = async (e: SkillEntry, enabled: boolean) => {
    const flip = (v: boolean) => setList((l) => l.map((x) => (x.id === e.id ? { ...x, enabled: v } : x)));
    flip(enabled);
    try {
      await skillsApi.setEnabled(workspaceId, e.name, e.scope, enabled, family);
    } catch (err) {
      flip(!enabled);
      toast.error(t('settings.skills.toggleError', { e: errorText(err) }));
      return;
    }
    try {
      const c = effectiveContext();
      const next = await invoke<unknown[]>('refresh_commands', { workspaceId: c.wsId, worktreePath: c.worktreePath, cli: c.cli ?? 'claude' });
      useWindowData.setState({ slashCommands: Array.isArray(next) ? next : [] });
    } catch (err) {
      console.error('refresh_commands after a skill switch failed:', err);
    }
  };

  const create = () => {
    if (family === 'codex') setCodexOpen(true);
    else if (workspaceId !== null) void startSkillCreatorTask(workspaceId);
  };

  const rows = filterSkills(list, query);
  const needsWorkspace = family !== 'codex' && workspaceId === null;
  return (
    <div className="skills" data-testid="skills">
      <div className="skills-head">
        <div>
          <h1>{t('settings.skills.title')}</h1>
          <p className="set-desc">{t(descriptionKey(family))}</p>
        </div>
        <div className="skills-head-actions">
          {canCreateSkill(family) ? (
            <button className="btn primary" data-testid="skills-create" disabled={needsWorkspace} title={needsWorkspace ? t('settings.skills.needWorkspace') : undefined} onClick={create}>
              {t('settings.skills.create')}
            </button>
          ) : null}
          <button className="btn" data-testid="skills-refresh" onClick={() => void load()}>
            {t('common.refresh')}
          </button>
        </div>
      </div>
      <input className="skills-search" type="search" value={query} placeholder={t('settings.skills.searchPlaceholder')} data-testid="skills-search" onChange={(e) => setQuery(e.target.value)} />
      {!loaded ? (
        <div className="skills-empty" data-testid="skills-loading">
          <span className="skills-spinner" /> {t('settings.skills.loading')}
        </div>
      ) : rows.length === 0 ? (
        <div className="skills-empty" data-testid="skills-empty">
          {t('settings.skills.noMatch')}
        </div>
      ) : (
        <ul className="skills-list" data-testid="skills-list">
          {rows.map((e) => (
            <li key={e.id} className="skills-row" data-testid="skills-row" data-skill={e.name} data-scope={e.scope}>
              <div
                className="skills-main"
                role="button"
                tabIndex={0}
                data-testid="skills-open"
                onClick={() => setDetail(e)}
                onKeyDown={(ev) => {
                  if (ev.key === 'Enter' || ev.key === ' ') {
                    ev.preventDefault();
                    setDetail(e);
                  }
                }}
              >
                <div className="skills-name">
                  <strong>{e.name}</strong>
                  <span className={`skills-badge scope-${e.scope}`}>{t(scopeKey(e.scope))}</span>
                  {e.scope === 'plugin' && e.pluginScope ? <span className="skills-badge">{t(pluginScopeKey(e.pluginScope))}</span> : null}
                  {e.plugin ? <span className="skills-badge">{e.plugin}</span> : null}
                </div>
                <div className="skills-desc">{e.description}</div>
              </div>
              {canToggleSkill(family) ? (
                <input type="checkbox" role="switch" aria-label={e.name} data-testid="skills-switch" checked={e.enabled} onChange={(ev) => void toggle(e, ev.target.checked)} />
              ) : null}
            </li>
          ))}
        </ul>
      )}
      {detail ? <SkillDetail entry={detail} onClose={() => setDetail(null)} /> : null}
      {codexOpen ? (
        <CodexSkillDialog
          onClose={() => setCodexOpen(false)}
          onCreated={async () => {
            setCodexOpen(false);
            await load();
          }}
        />
      ) : null}
    </div>
  );
}

function SkillDetail({ entry, onClose }: { entry: SkillEntry; onClose: () => void }): ReactNode {
  const t = useT();
  const scope =
    entry.scope === 'plugin' && entry.pluginScope ? `${t('settings.skills.scopePlugin')} · ${t(pluginScopeKey(entry.pluginScope))}` : t(scopeKey(entry.scope));
  const open = () => {
    openerPlugin.openPath(entry.originPath).catch((e) => toast.error(t('settings.skills.openFailed', { e: errorText(e) })));
  };
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal skills-detail" role="dialog" aria-label={entry.name} data-testid="skills-detail" onClick={(e) => e.stopPropagation()}>
        <h2>{entry.name}</h2>
        <dl>
          <dt>{t('settings.skills.fieldDescription')}</dt>
          <dd>{entry.description || t('settings.skills.noDescription')}</dd>
          <dt>{t('settings.skills.fieldScope')}</dt>
          <dd data-testid="skills-detail-scope">{scope}</dd>
          <dt>{t('settings.skills.fieldStatus')}</dt>
          <dd data-testid="skills-detail-status">{entry.enabled ? t('settings.skills.enabled') : t('settings.skills.disabled')}</dd>
          <dt>{t('settings.skills.fieldPath')}</dt>
          <dd>
            <button className="btn link skills-path" data-testid="skills-detail-path" onClick={open}>
              {entry.originPath}
            </button>
          </dd>
        </dl>
        <div className="modal-actions">
          <button className="btn" onClick={onClose}>
            {t('common.close')}
          </button>
        </div>
      </div>
    </div>
  );
}

function CodexSkillDialog({ onClose, onCreated }: { onClose: () => void; onCreated: () => Promise<void> }): ReactNode {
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
