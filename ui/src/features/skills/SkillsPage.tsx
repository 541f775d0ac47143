// The skills settings page: one family at a time, its skills searched, switched where the
// family allows it (flipped at once, put back on failure), shown in a detail dialog, and
// created: through the family's own dialog, else through a skill-creator task.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { errorText } from '../../services/api';
import { configLabel, firstFamily, pageFoot, pagePart } from '../../services/families';
import { useActiveWorkspaceId, usePageFamily } from '../../services/configPages';
import { toast } from '../../services/toasts';
import { useWindowData } from '../../services/windowData';
import { effectiveContext } from '../../services/globalEvents';
import { openerPlugin } from '../../services/shellPlugins';
import { invoke } from '../../services/api';
import { useT } from '../../i18n/useT';
import { skillsApi } from './api';
import { startSkillCreatorTask } from './actions';
import { canCreateSkill, canToggleSkill, descriptionKey, filterSkills, pluginScopeKey, scopeKey, type SkillEntry, type SkillFamily } from './model';
import './skills.css';

export function SkillsPage(): ReactNode {
  const { families, family, choose } = usePageFamily('skills');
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
      {pageFoot('skills').map((Foot, i) => (
        <Foot key={i} />
      ))}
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
  const [dialogOpen, setDialogOpen] = useState(false);
  const CreateDialog = pagePart(family, 'skills')?.CreateDialog;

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
      const next = await invoke<unknown[]>('refresh_commands', { workspaceId: c.wsId, worktreePath: c.worktreePath, cli: c.cli ?? firstFamily() });
      useWindowData.setState({ slashCommands: Array.isArray(next) ? next : [] });
    } catch (err) {
      console.error('refresh_commands after a skill switch failed:', err);
    }
  };

  const create = () => {
    if (CreateDialog) setDialogOpen(true);
    else if (workspaceId !== null) void startSkillCreatorTask(workspaceId);
  };

  const rows = filterSkills(list, query);
  const needsWorkspace = !CreateDialog && workspaceId === null;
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
      {dialogOpen && CreateDialog ? (
        <CreateDialog
          onClose={() => setDialogOpen(false)}
          onCreated={async () => {
            setDialogOpen(false);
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
