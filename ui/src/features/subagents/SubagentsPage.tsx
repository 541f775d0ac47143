// The sub-agents settings page: one family at a time, its sub-agents searched, switched
// (flipped at once, put back on failure), deleted after a confirmation, and created or
// edited in a form, behind the family's own gate where it has one.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { errorText } from '../../services/api';
import { inWindowLanguage } from '../../services/backendTexts';
import { configLabel, pagePart } from '../../services/families';
import { useActiveWorkspaceId, usePageFamily } from '../../services/configPages';
import { toast } from '../../services/toasts';
import { useConfirm } from '../../services/confirm';
import { useT } from '../../i18n/useT';
import { agentsApi } from './api';
import {
  COLORS,
  COLOR_VARS,
  NAME_PATTERN,
  canCreate,
  canEdit,
  canToggle,
  descriptionKey,
  detailColor,
  filterAgents,
  formColor,
  knownTools,
  scopeToSend,
  selectAllTools,
  toolChips,
  toolGroups,
  userLevel,
  type AgentDetail,
  type AgentEntry,
  type AgentFamily,
  type AgentScope,
} from './model';
import './subagents.css';

const shown = (e: unknown) => inWindowLanguage(errorText(e).replace(/^(not found|invalid input|io error|internal): /, ''));
// A built-in sub-agent's texts are the program's own, in the window's language; a user's stay as written.
const ownText = (id: string, text: string) => (id.startsWith('builtin|') ? inWindowLanguage(text) : text);

export function SubagentsPage(): ReactNode {
  const { families, family, choose } = usePageFamily('subagents');
  const workspaceId = useActiveWorkspaceId();
  const Gate = pagePart(family, 'subagents')?.Gate;
  const body = <Subagents key={`${family}-${workspaceId}`} family={family} workspaceId={workspaceId} />;
  return (
    <div className="settings-page" data-testid="settings-page-subagents" data-family={family}>
      <div className="subagents-family-tabs" role="tablist" data-testid="family-tabs">
        {families.map((f) => (
          <button key={f} role="tab" aria-selected={f === family} className={`subagents-family-tab${f === family ? ' on' : ''}`} data-testid={`family-tab-${f}`} onClick={() => choose(f)}>
            {configLabel(f)}
          </button>
        ))}
      </div>
      {Gate ? <Gate>{body}</Gate> : body}
    </div>
  );
}

type View = { kind: 'list' } | { kind: 'create' } | { kind: 'edit'; id: string; detail: AgentDetail };

function Subagents({ family, workspaceId }: { family: AgentFamily; workspaceId: number | null }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const own = userLevel(family);
  const builtIn = pagePart(family, 'subagents')?.builtInPrefix;
  const ws = own ? null : workspaceId;
  const [list, setList] = useState<AgentEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [query, setQuery] = useState('');
  const [view, setView] = useState<View>({ kind: 'list' });
  const [detailOf, setDetailOf] = useState<AgentEntry | null>(null);

  const load = useCallback(async () => {
    try {
      setList(await agentsApi.list(ws, family));
    } catch (e) {
      toast.error(t('settings.subagents.loadError', { e: shown(e) }));
    }
    setLoaded(true);
  }, [ws, family, t]);
  useEffect(() => {
    setLoaded(false);
    void load();
  }, [load]);

  const toggle = async (e: AgentEntry, enabled: boolean) => {
    const flip = (v: boolean) => setList((l) => l.map((x) => (x.id === e.id ? { ...x, enabled: v } : x)));
    flip(enabled);
    try {
      await agentsApi.setEnabled(ws, e.name, own ? 'user' : e.scope, own ? null : e.plugin, enabled, family);
    } catch (err) {
      flip(!enabled);
      toast.error(t('settings.subagents.toggleError', { e: shown(err) }));
    }
  };

  const remove = async (e: AgentEntry) => {
    const ok = await confirm({
      title: t('settings.subagents.deleteTitle'),
      description: t('settings.subagents.deleteConfirm', { name: e.name }),
      confirmText: t('common.delete'),
      tone: 'danger',
    });
    if (!ok) return;
    try {
      await agentsApi.remove(e.id, family);
      toast.success(t('settings.subagents.deleteSuccess', { name: e.name }));
      await load();
    } catch (err) {
      toast.error(t('settings.subagents.deleteError', { e: shown(err) }));
    }
  };

  const edit = async (e: AgentEntry) => {
    try {
      const detail = await agentsApi.read(ws, e.id, family);
      setView({ kind: 'edit', id: e.id, detail });
    } catch (err) {
      toast.error(t('settings.subagents.loadDetailError', { e: shown(err) }));
    }
  };

  const openDir = async () => {
    try {
      await agentsApi.openDir(family);
    } catch (err) {
      toast.error(t('settings.subagents.openDirError', { e: shown(err) }));
    }
  };

  if (view.kind !== 'list') {
    return (
      <AgentForm
        family={family}
        workspaceId={ws}
        editing={view.kind === 'edit' ? view : null}
        onDone={async () => {
          setView({ kind: 'list' });
          await load();
        }}
        onCancel={() => setView({ kind: 'list' })}
      />
    );
  }

  const rows = filterAgents(list, query);
  const renderRow = (e: AgentEntry) => (
    <li key={e.id} className="subagents-row" data-testid="subagents-row" data-agent={e.name} data-scope={e.scope}>
      <div
        className="subagents-main"
        role="button"
        tabIndex={0}
        data-testid="subagents-open"
        onClick={() => setDetailOf(e)}
        onKeyDown={(ev) => {
          if (ev.key === 'Enter' || ev.key === ' ') {
            ev.preventDefault();
            setDetailOf(e);
          }
        }}
      >
        <div className="subagents-name">
          <strong>{e.name}</strong>
          <span className={`subagents-badge scope-${e.scope}`}>{t(`settings.subagents.scope${e.scope[0]!.toUpperCase()}${e.scope.slice(1)}`)}</span>
          {e.scope === 'plugin' && e.plugin ? <span className="subagents-badge">{e.plugin}</span> : null}
        </div>
        <div className="subagents-desc">{ownText(e.id, e.description) || t('settings.subagents.noDescription')}</div>
      </div>
      {canEdit(family, e) ? (
        <>
          <button className="btn" data-testid="subagents-edit" onClick={() => void edit(e)}>
            {t('settings.subagents.edit')}
          </button>
          <button className="icon-btn" data-testid="subagents-delete" aria-label={t('settings.subagents.deleteTitle')} title={t('settings.subagents.deleteTitle')} onClick={() => void remove(e)}>
            ✕
          </button>
        </>
      ) : null}
      {canToggle(family, e) ? (
        <input type="checkbox" role="switch" aria-label={e.name} data-testid="subagents-switch" checked={e.enabled} onChange={(ev) => void toggle(e, ev.target.checked)} />
      ) : null}
    </li>
  );

  return (
    <div className="subagents" data-testid="subagents">
      <div className="subagents-head">
        <div>
          <h1>{t('settings.subagents.title')}</h1>
          <p className="set-desc">{t(descriptionKey(family))}</p>
        </div>
        <div className="subagents-head-actions">
          {canCreate(family) ? (
            <button className="btn primary" data-testid="subagents-new" onClick={() => setView({ kind: 'create' })}>
              {t('settings.subagents.newAgent')}
            </button>
          ) : null}
          {canCreate(family) ? (
            <button className="btn" data-testid="subagents-open-dir" onClick={() => void openDir()}>
              {t('settings.subagents.openDir')}
            </button>
          ) : null}
          <button className="btn" data-testid="subagents-refresh" onClick={() => void load()}>
            {t('settings.subagents.refresh')}
          </button>
        </div>
      </div>
      <input className="subagents-search" type="search" value={query} placeholder={t('settings.subagents.searchPlaceholder')} data-testid="subagents-search" onChange={(e) => setQuery(e.target.value)} />
      {!loaded ? (
        <div className="subagents-empty">{t('settings.subagents.loading')}</div>
      ) : rows.length === 0 ? (
        <div className="subagents-empty" data-testid="subagents-empty">
          {t('settings.subagents.noMatch')}
        </div>
      ) : builtIn !== undefined ? (
        <>
          <h3>{t('settings.subagents.builtin')}</h3>
          <ul className="subagents-list" data-testid="subagents-builtin">{rows.filter((e) => e.id.startsWith(builtIn)).map(renderRow)}</ul>
          {rows.some((e) => !e.id.startsWith(builtIn)) ? (
            <>
              <h3>{t('settings.subagents.custom')}</h3>
              <ul className="subagents-list">{rows.filter((e) => !e.id.startsWith(builtIn)).map(renderRow)}</ul>
            </>
          ) : null}
        </>
      ) : (
        <ul className="subagents-list" data-testid="subagents-list">{rows.map(renderRow)}</ul>
      )}
      {detailOf ? <AgentDetailDialog entry={detailOf} family={family} workspaceId={ws} onClose={() => setDetailOf(null)} /> : null}
    </div>
  );
}

function AgentDetailDialog({
  entry,
  family,
  workspaceId,
  onClose,
}: {
  entry: AgentEntry;
  family: AgentFamily;
  workspaceId: number | null;
  onClose: () => void;
}): ReactNode {
  const t = useT();
  const [detail, setDetail] = useState<AgentDetail | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    agentsApi.read(workspaceId, entry.id, family).then(
      (d) => live && setDetail(d),
      (err) => {
        if (!live) return;
        setFailed(true);
        toast.error(t('settings.subagents.loadDetailError', { e: shown(err) }));
      },
    );
    return () => {
      live = false;
    };
  }, [entry.id, family, workspaceId, t]);
  const reveal = (path: string) => agentsApi.reveal(path).catch((err) => toast.error(t('settings.subagents.revealError', { e: shown(err) })));
  const scopeKey = (scope: AgentScope) => `settings.subagents.scope${scope[0]!.toUpperCase()}${scope.slice(1)}`;
  const chips = toolChips(detail?.tools);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal subagents-detail" role="dialog" aria-label={entry.name} data-testid="subagents-detail" onClick={(ev) => ev.stopPropagation()}>
        <div className="subagents-detail-head">
          <h2>{entry.name}</h2>
          <button className="icon-btn" aria-label={t('settings.subagents.close')} title={t('settings.subagents.close')} data-testid="subagents-detail-close" onClick={onClose}>
            ✕
          </button>
        </div>
        {!detail ? (
          <div className="subagents-empty">{t(failed ? 'settings.subagents.loadFailed' : 'settings.subagents.loading')}</div>
        ) : (
          <dl className="subagents-detail-list">
            <dt>{t('settings.subagents.detailDescription')}</dt>
            <dd>{ownText(entry.id, detail.description) || t('settings.subagents.noDescription')}</dd>
            <dt>{t('settings.subagents.detailSystemPrompt')}</dt>
            <dd>
              <pre className="subagents-detail-prompt">{ownText(entry.id, detail.systemPrompt) || t('settings.subagents.noDescription')}</pre>
            </dd>
            <dt>{t('settings.subagents.detailScope')}</dt>
            <dd>{t(scopeKey(detail.scope))}</dd>
            <dt>{t('settings.subagents.detailStatus')}</dt>
            <dd data-testid="subagents-detail-status">{t(detail.enabled ? 'settings.subagents.statusEnabled' : 'settings.subagents.statusDisabled')}</dd>
            {detail.model ? (
              <>
                <dt>{t('settings.subagents.detailModel')}</dt>
                <dd>{detail.model}</dd>
              </>
            ) : null}
            {detail.tools && detail.tools.length ? (
              <>
                <dt>{t('settings.subagents.detailTools')}</dt>
                <dd className="subagents-tool-group" data-testid="subagents-detail-tools">
                  {chips.shown.map((tool) => (
                    <span key={tool} className="subagents-chip">
                      {tool}
                    </span>
                  ))}
                  {chips.more ? (
                    <span className="subagents-chip" title={detail.tools.join(', ')} data-testid="subagents-detail-more">
                      +{chips.more}
                    </span>
                  ) : null}
                </dd>
              </>
            ) : null}
            {detail.color ? (
              <>
                <dt>{t('settings.subagents.detailColor')}</dt>
                <dd>
                  <span className="subagents-color" style={{ background: detailColor(detail.color) }} /> {detail.color}
                </dd>
              </>
            ) : null}
            {detail.originPath ? (
              <>
                <dt>{t('settings.subagents.detailFilePath')}</dt>
                <dd>
                  <button className="btn link" data-testid="subagents-reveal" onClick={() => void reveal(detail.originPath)}>
                    {detail.originPath}
                  </button>
                </dd>
              </>
            ) : null}
          </dl>
        )}
      </div>
    </div>
  );
}

function AgentForm({
  family,
  workspaceId,
  editing,
  onDone,
  onCancel,
}: {
  family: AgentFamily;
  workspaceId: number | null;
  editing: { id: string; detail: AgentDetail } | null;
  onDone: () => Promise<void>;
  onCancel: () => void;
}): ReactNode {
  const t = useT();
  const d = editing?.detail;
  const [name, setName] = useState(d?.name ?? '');
  const [description, setDescription] = useState(d?.description ?? '');
  const [prompt, setPrompt] = useState(d?.systemPrompt ?? '');
  const [model, setModel] = useState(d?.model ?? 'inherit');
  const [color, setColor] = useState(formColor(d?.color));
  const [scope, setScope] = useState<AgentScope>(d?.scope ?? 'user');
  const [tools, setTools] = useState<string[]>(d?.tools ?? []);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const part = pagePart(family, 'subagents') ?? {};
  const own = part.userLevel === true;
  const colours = part.colours !== false;
  const models = part.models;
  const known = knownTools(family);
  const fixed = tools.filter((x) => !known.includes(x));
  const groups = toolGroups(family);
  const flipTool = (tool: string) => setTools((l) => (l.includes(tool) ? l.filter((x) => x !== tool) : [...l, tool]));

  const save = async () => {
    setError(null);
    const trimmed = name.trim();
    if (!editing && !NAME_PATTERN.test(trimmed)) {
      setError(t('settings.subagents.errorNameInvalid'));
      return;
    }
    const input = { name: trimmed, description: description.trim(), systemPrompt: prompt, tools, model, color: colours ? color : '' };
    setSaving(true);
    try {
      if (editing) {
        await agentsApi.update(editing.id, input, family);
        toast.success(t('settings.subagents.saveSuccess', { name: trimmed }));
      } else {
        await agentsApi.create(workspaceId, own ? 'user' : scopeToSend(null, scope, workspaceId), input, family);
        toast.success(t('settings.subagents.addSuccess', { name: trimmed }));
      }
      await onDone();
    } catch (e) {
      setError(shown(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="subagents-form" data-testid="subagents-form">
      <button className="btn" data-testid="subagents-back" onClick={onCancel}>
        ← {t('settings.subagents.backToList')}
      </button>
      <h1>{t(editing ? 'settings.subagents.editTitle' : 'settings.subagents.createTitle')}</h1>
      <label>
        {t('settings.subagents.fieldName')}
        <input data-testid="subagents-name" value={name} readOnly={!!editing} placeholder={t('settings.subagents.placeholderName')} onChange={(e) => setName(e.target.value)} />
        <span className="subagents-hint">{t('settings.subagents.nameHint')}</span>
      </label>
      {colours ? (
        <div className="subagents-field">
          {t('settings.subagents.fieldColor')}
          <div className="subagents-colors">
            {COLORS.map((c) => (
              <button key={c} type="button" aria-label={c} aria-pressed={color === c} data-testid={`subagents-color-${c}`} className={`subagents-color${color === c ? ' on' : ''}`} style={{ background: COLOR_VARS[c] }} onClick={() => setColor(c)} />
            ))}
          </div>
        </div>
      ) : null}
      {!own ? (
        <div className="subagents-field">
          {t('settings.subagents.fieldScope')}
          <div className="subagents-scopes">
            <button type="button" data-testid="subagents-scope-user" className={scope === 'user' ? 'on' : ''} disabled={!!editing} onClick={() => setScope('user')}>
              {t('settings.subagents.scopeUser')}
            </button>
            <button type="button" data-testid="subagents-scope-project" className={scope === 'project' ? 'on' : ''} disabled={!!editing || workspaceId === null} title={workspaceId === null ? t('settings.subagents.needWorkspaceProject') : undefined} onClick={() => setScope('project')}>
              {t('settings.subagents.scopeProject')}
            </button>
          </div>
        </div>
      ) : null}
      <label>
        {t('settings.subagents.fieldDescription')}
        <input data-testid="subagents-description" value={description} placeholder={t('settings.subagents.placeholderDescription')} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <label>
        {t('settings.subagents.fieldSystemPrompt')}
        <textarea className="mono" data-testid="subagents-prompt" rows={8} value={prompt} placeholder={t('settings.subagents.placeholderSystemPrompt')} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      <label>
        {t('settings.subagents.fieldModel')}
        {models ? (
          <select data-testid="subagents-model" value={model} onChange={(e) => setModel(e.target.value)}>
            {[...models, ...(models.includes(model) ? [] : [model])].map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        ) : (
          <input data-testid="subagents-model" value={model} placeholder={part.modelPlaceholder ?? 'inherit'} onChange={(e) => setModel(e.target.value)} />
        )}
        <span className="subagents-hint">{t('settings.subagents.modelHint')}</span>
      </label>
      <div className="subagents-field">
        {t('settings.subagents.fieldTools')}
        <div className="subagents-tool-actions">
          <button type="button" className="btn" data-testid="subagents-tools-all" onClick={() => setTools((l) => selectAllTools(family, l, true))}>
            {t('settings.subagents.selectAllTools')}
          </button>
          <button type="button" className="btn" data-testid="subagents-tools-none" onClick={() => setTools((l) => selectAllTools(family, l, false))}>
            {t('settings.subagents.deselectAllTools')}
          </button>
        </div>
        {groups.map(([group, list]) => (
          <div key={group} className="subagents-tool-group">
            {part.groupLabels !== false ? <span className="subagents-group-label">{t(`settings.subagents.toolGroup.${group}`)}</span> : null}
            {list.map((tool) => (
              <button key={tool} type="button" data-testid={`subagents-tool-${tool}`} aria-pressed={tools.includes(tool)} className={`subagents-chip${tools.includes(tool) ? ' on' : ''}`} onClick={() => flipTool(tool)}>
                {tool}
              </button>
            ))}
          </div>
        ))}
        {fixed.length ? (
          <div className="subagents-tool-group">
            {fixed.map((tool) => (
              <span key={tool} className="subagents-chip on fixed" data-testid={`subagents-tool-${tool}`}>
                {tool}
              </span>
            ))}
          </div>
        ) : null}
        <span className="subagents-hint">{t('settings.subagents.toolsHint')}</span>
      </div>
      {error ? (
        <div className="subagents-error" role="alert" data-testid="subagents-error">
          {error}
        </div>
      ) : null}
      <div className="subagents-form-actions">
        <button className="btn" onClick={onCancel}>
          {t('settings.subagents.cancel')}
        </button>
        <button className="btn primary" data-testid="subagents-save" disabled={saving} onClick={() => void save()}>
          {t('settings.subagents.save')}
        </button>
      </div>
    </div>
  );
}
