// The task's settings bar: the agent family and the selectors of that family, the context
// usage badge and the task menu. Each change calls the family's setter and puts the answered
// task in place of the window's copy.
import { Icon } from '../../services/icons';
import { memo, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useProviderList } from '../../services/providers';
export { Select } from './Select';
import { useApp } from '../../services/store';
import { openContextMenu } from '../../services/contextMenu';
import { taskMenuItems } from '../../services/taskMenu';
import { useConfirm } from '../../services/confirm';
import type { Task } from '../../services/types';
import { useT } from '../../i18n/useT';
import { applyTaskUpdate, saveTaskSettings, setDraftConfig } from './actions';
import { CodexModelPicker, OpencodeModelPicker } from './FamilyModelPickers';
import { KimiSelectors } from '../agents/kimi/KimiSelectors';
import { PiModelPicker } from '../agents/pi/PiModelPicker';
import { HermesModelPicker } from '../agents/hermes/HermesModelPicker';
import { chatApi } from './api';
import { usedTokens, type Usage } from './model';
import { Select, choiceLabel, phraseWithValue, withCurrent } from './Select';
import { useWindowData } from '../../services/windowData';
import { refreshDetectedClis } from '../../services/globalEvents';
import { DshSelectors, dshConfigOfTask, saveTaskDshConfig } from '../agents/dsh/DshSelectors';

export const FAMILIES = ['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh'] as const;
/** The command a family's CLI is started by, where it is not the family's own name. */
const FAMILY_COMMANDS: Partial<Record<string, string>> = { qoder: 'qodercli' };
export const familyCommand = (family: string): string => FAMILY_COMMANDS[family] ?? family;
export const CLAUDE_MODELS = ['fable', 'opus', 'sonnet', 'haiku'];
export const EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max', 'ultracode'];
export const PERMISSION_MODES = ['default', 'plan', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'];
export const PI_PERMISSION_MODES = ['default', 'plan', 'bypassPermissions'];
export const PI_THINKING_LEVELS = ['off', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max'];
export const CODEX_EFFORTS = ['minimal', 'low', 'medium', 'high', 'xhigh'];
export const CODEX_APPROVALS = ['readOnly', 'auto', 'fullAccess'];
export const OPENCODE_EFFORTS = ['default', 'minimal', 'low', 'medium', 'high', 'xhigh'];
export const OPENCODE_PERMISSIONS = ['auto', 'ask'];
export const QODER_EFFORTS = ['default', 'low', 'medium', 'high', 'xhigh', 'max'];
export const QODER_PERMISSIONS = ['default', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'];
export const QODER_WINDOWS: Array<[number, string]> = [
  [204800, '200K'],
  [409600, '400K'],
  [1048576, '1M'],
];

const s = (v: unknown, d: string): string => (typeof v === 'string' && v !== '' ? v : d);

type Translate = (key: string, params?: Record<string, unknown>) => string;

const approvalOptions = (t: Translate): Array<[string, string]> => CODEX_APPROVALS.map((a) => [a, phraseWithValue(t(`chat.settings.approval.${a}`), a)]);

/**
 * The agent picker: each family by its product name, one whose CLI the window could not find
 * marked as such, and beside a chosen family without its CLI a link to the page that installs it.
 */
function FamilySelect({ value, onChange, testId }: { value: string; onChange: (family: string) => void; testId: string }): ReactNode {
  const t = useT();
  const detected = useWindowData((d) => d.detectedClis);
  const missing = (family: string) => detected[family]?.found === false;
  // The chosen family is looked up again when the picker shows it, so that its mark follows a
  // path set or a CLI installed since the window started; the others when the list is opened.
  useEffect(() => {
    void refreshDetectedClis([value]);
  }, [value]);
  const options = FAMILIES.map((f): [string, string] => {
    const name = choiceLabel(t, 'family', f);
    return [f, missing(f) ? t('chat.family.missingOption', { name }) : name];
  });
  return (
    <>
      <Select tour="cli-selector" label={t('chat.settings.family')} value={value} options={options} onChange={onChange} onFocus={() => void refreshDetectedClis()} testId={testId} />
      {missing(value) ? (
        <button type="button" className="family-missing" data-testid={`${testId}-missing`} onClick={() => useApp.getState().openSettings('dependencies')}>
          {t('chat.family.missingLink')}
        </button>
      ) : null}
    </>
  );
}

/** The size of the task's context window, for the usage badge. */
export function contextSizeOf(task: Task | undefined): number {
  if (!task) return 200_000;
  if (task.cli_kind === 'qoder' && typeof task.qoder_context_window === 'number') return task.qoder_context_window;
  const model = `${task.model ?? ''} ${task.provider_model ?? ''}`.toLowerCase();
  return /\[1m\]|1m\b/.test(model) ? 1_000_000 : 200_000;
}

export function formatTokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(n >= 10_000_000 ? 0 : 1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(n >= 100_000 ? 0 : 1)}k`;
  return String(n);
}

export function UsageBadge({ usage, task }: { usage: Usage | null; task: Task | undefined }): ReactNode {
  const t = useT();
  if (!usage) return null;
  const size = contextSizeOf(task);
  const used = usedTokens(usage, size);
  const pct = Math.min(100, Math.round((used / size) * 100));
  const title = t('chat.usage.detail', {
    input: usage.input_tokens,
    cacheWrite: usage.cache_creation_input_tokens,
    cacheRead: usage.cache_read_input_tokens,
    output: usage.output_tokens,
  });
  return (
    <span className={`usage-badge${pct >= 80 ? ' high' : ''}`} title={title} data-testid="usage-badge">
      {t('chat.usage.badge', { pct, used: formatTokens(used), size: formatTokens(size) })}
    </span>
  );
}

/** A model provider a Claude Code task can run with: enabled, with an Anthropic address and models. */
export interface ClaudeProvider {
  id: string;
  name: string;
  models: string[];
}

export function claudeProviders(list: unknown): ClaudeProvider[] {
  if (!Array.isArray(list)) return [];
  const out: ClaudeProvider[] = [];
  for (const x of list) {
    if (typeof x !== 'object' || x === null) continue;
    const p = x as Record<string, unknown>;
    if (p.enabled !== true || typeof p.id !== 'string' || typeof p.anthropicBaseUrl !== 'string' || p.anthropicBaseUrl.trim() === '') continue;
    const models = Array.isArray(p.models) ? p.models.filter((m): m is string => typeof m === 'string' && m.trim() !== '') : [];
    if (models.length > 0) out.push({ id: p.id, name: typeof p.name === 'string' ? p.name : p.id, models });
  }
  return out;
}

// A provider's model is one choice of the model picker; its value carries the provider id and
// the model name, which may hold any character.
const providerValue = (id: string, model: string) => JSON.stringify([id, model]);

/** The picker's choices: the built-in tiers, then every provider's models (the task's own pair always). */
export function modelOptions(task: Task, providers: ClaudeProvider[]): Array<[string, string]> {
  const out: Array<[string, string]> = CLAUDE_MODELS.map((m) => [m, m]);
  for (const p of providers) for (const m of p.models) out.push([providerValue(p.id, m), `${p.name} · ${m}`]);
  const current = modelValue(task);
  if (!out.some(([v]) => v === current)) out.push([current, task.provider_id ? String(task.provider_model ?? '') : current]);
  return out;
}

export function modelValue(task: Task): string {
  return task.provider_id ? providerValue(String(task.provider_id), String(task.provider_model ?? '')) : s(task.model, 'opus');
}

/** What a choice of the picker changes: a tier drops the provider, a provider's model keeps the tier. */
export function modelChange(value: string, task: Task): { model: string; providerId: string | null; providerModel: string | null } {
  if (value.startsWith('[')) {
    const [id, model] = JSON.parse(value) as [string, string];
    return { model: s(task.model, 'opus'), providerId: id, providerModel: model };
  }
  return { model: value, providerId: null, providerModel: null };
}

/** Qoder's own models, as its login row lists them when the providers cannot be read. */
export const QODER_MODELS = ['auto', 'ultimate', 'performance', 'efficient', 'lite'];

/** The models of the Qoder login row; its seeded list when there is no such row or it lists none. */
export function qoderModels(list: unknown): string[] {
  const row = Array.isArray(list) ? list.find((x) => typeof x === 'object' && x !== null && (x as { id?: unknown }).id === 'qoder-oauth') : undefined;
  const models = Array.isArray(row?.models) ? (row.models as unknown[]).filter((m): m is string => typeof m === 'string' && m.trim() !== '') : [];
  return models.length > 0 ? models : QODER_MODELS;
}

/** What a picker takes from the page's provider list, which follows every provider change. */
function useProviders<T>(on: boolean, pick: (list: unknown[]) => T, initial: T): T {
  const list = useProviderList(on);
  return useMemo(() => (list.state === 'ready' ? pick(list.list) : initial), [list]);
}

const useClaudeProviders = (on: boolean) => useProviders(on, claudeProviders, [] as ClaudeProvider[]);
const useQoderModels = (on: boolean) => useProviders(on, qoderModels, QODER_MODELS);

/**
 * The thinking levels a Pi task offers: asked of its live process (the full list without one)
 * when the view opens and whenever the task, its provider or its model changes. An empty answer
 * keeps the built-in list; a failure keeps what was shown.
 */
export function usePiThinkingLevels(on: boolean, taskId: number | null, provider: unknown, model: unknown): string[] {
  const [levels, setLevels] = useState<string[]>(PI_THINKING_LEVELS);
  useEffect(() => {
    if (!on) return;
    let live = true;
    chatApi.piThinkingLevels(taskId).then(
      (l) => {
        if (live && Array.isArray(l) && l.length > 0) setLevels(l);
      },
      (e) => console.error('pi thinking levels failed:', e),
    );
    return () => {
      live = false;
    };
  }, [on, taskId, provider, model]);
  return levels;
}

/** The selector's choices: "default" first while no level is set, the current level always. */
export function piThinkingOptions(levels: string[], current: string | null): string[] {
  if (current === null) return ['default', ...levels];
  return levels.includes(current) ? levels : [...levels, current];
}

function configArgs(task: Task) {
  return {
    taskId: task.id,
    model: s(task.model, 'opus'),
    effort: s(task.effort, 'max'),
    permissionMode: s(task.permission_mode, 'bypassPermissions'),
    cliKind: null as string | null,
    providerId: (task.provider_id as string | null) ?? null,
    providerModel: (task.provider_model as string | null) ?? null,
  };
}

// Rendered again only when the task or its usage changes, not with every streamed frame.
export const SettingsBar = memo(function SettingsBar({ task, usage }: { task: Task; usage: Usage | null }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const id = task.id;
  const family = s(task.cli_kind, 'claude');
  const update = (patch: Partial<ReturnType<typeof configArgs>>) => applyTaskUpdate('update_task_config', chatApi.updateTaskConfig({ ...configArgs(task), ...patch }));

  const setFamily = async (next: string) => {
    await update({ cliKind: next });
    if (next === 'dsh') {
      const latest = useApp.getState().findTask(id) ?? task;
      await applyTaskUpdate('set_task_dsh_config', chatApi.setTaskDshConfig(id, s(latest.dsh_preset, 'standard'), (latest.dsh_model as string | null) ?? null, 'danger-full-access'));
    }
  };

  const cfg = task as unknown as Record<string, unknown>;
  const save = (patch: Record<string, unknown>) => void saveTaskSettings(task, patch);
  const providers = useClaudeProviders(family === 'claude');
  const qoderList = useQoderModels(family === 'qoder');
  const piLevels = usePiThinkingLevels(family === 'pi', id, task.pi_provider, task.pi_model);
  const selectors: ReactNode[] = [];
  if (family === 'claude') {
    selectors.push(
      <Select key="model" tour="model-selector" label={t('chat.settings.model')} value={modelValue(task)} options={modelOptions(task, providers)} onChange={(v) => void update(modelChange(v, task))} testId="setting-model" />,
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={s(task.effort, 'max')} options={EFFORTS} choices="effort" onChange={(v) => void update({ effort: v })} />,
      <Select key="perm" tour="permission-selector" label={t('chat.settings.permission')} value={s(task.permission_mode, 'bypassPermissions')} options={PERMISSION_MODES} choices="permission" onChange={(v) => void update({ permissionMode: v })} testId="setting-permission" />,
    );
  } else if (family === 'dsh') {
    selectors.push(
      <DshSelectors key="dsh" prefix="setting" config={dshConfigOfTask(task)} onChange={(next) => void saveTaskDshConfig(id, next)} />,
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={s(task.effort, 'max')} options={EFFORTS} choices="effort" onChange={(v) => void update({ effort: v })} />,
    );
  } else if (family === 'pi') {
    selectors.push(<PiModelPicker key="model" cfg={cfg} onSave={save} testId="setting-pi-model" />);
    const thinking = typeof task.pi_thinking === 'string' && task.pi_thinking !== '' ? task.pi_thinking : null;
    const provider = (task.pi_provider as string | null) ?? null;
    const piModel = (task.pi_model as string | null) ?? null;
    selectors.push(
      <Select
        key="effort"
        tour="effort-selector"
        label={t('chat.settings.effort')}
        value={thinking ?? 'default'}
        options={piThinkingOptions(piLevels, thinking)}
        choices="effort"
        onChange={(v) => void applyTaskUpdate('set_task_pi_config', chatApi.setTaskPiConfig(id, provider, piModel, v === 'default' ? null : v))}
        testId="setting-pi-thinking"
      />,
      <Select key="perm" tour="permission-selector" label={t('chat.settings.permission')} value={s(task.permission_mode, 'default')} options={PI_PERMISSION_MODES} choices="permission" onChange={(v) => void update({ permissionMode: v })} />,
    );
  } else if (family === 'codex') {
    const effort = s(task.codex_effort, 'medium');
    const approval = s(task.codex_approval, 'auto');
    selectors.push(
      <CodexModelPicker key="model" cfg={cfg} onSave={save} testId="setting-codex-model" />,
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={effort} options={CODEX_EFFORTS} choices="effort" onChange={(v) => void applyTaskUpdate('update_task_codex_config', chatApi.updateCodexConfig(id, v, approval))} testId="setting-codex-effort" />,
      <Select
        key="approval"
        label={t('chat.settings.approval')}
        value={approval}
        options={approvalOptions(t)}
        onChange={(v) => void applyTaskUpdate('update_task_codex_config', chatApi.updateCodexConfig(id, effort, v))}
        testId="setting-codex-approval"
      />,
    );
  } else if (family === 'opencode') {
    selectors.push(
      <OpencodeModelPicker key="model" cfg={cfg} onSave={save} testId="setting-opencode-model" />,
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={s(task.opencode_effort, 'default')} options={OPENCODE_EFFORTS} choices="effort" onChange={(v) => void applyTaskUpdate('update_task_opencode_effort', chatApi.updateOpencodeEffort(id, v))} testId="setting-opencode-effort" />,
      <Select key="perm" tour="permission-selector" label={t('chat.settings.permission')} value={s(task.opencode_permission, 'auto')} options={OPENCODE_PERMISSIONS} choices="opencodePermission" onChange={(v) => void applyTaskUpdate('update_task_opencode_permission', chatApi.updateOpencodePermission(id, v))} testId="setting-opencode-permission" />,
    );
  } else if (family === 'kimi') {
    selectors.push(<KimiSelectors key="kimi" cfg={cfg} onSave={save} testId="setting" taskId={id} />);
  } else if (family === 'hermes') {
    selectors.push(<HermesModelPicker key="model" cfg={cfg} onSave={save} testId="setting-hermes-model" />);
  } else if (family === 'qoder') {
    const model = s(task.qoder_model, 'auto');
    selectors.push(
      <Select key="model" tour="model-selector" label={t('chat.settings.model')} value={model} options={withCurrent(qoderList, model)} onChange={(v) => void applyTaskUpdate('set_task_qoder_model', chatApi.setQoderModel(id, v))} testId="setting-qoder-model" />,
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={s(task.qoder_effort, 'default')} options={QODER_EFFORTS} choices="effort" onChange={(v) => void applyTaskUpdate('set_task_qoder_effort', chatApi.setQoderEffort(id, v))} />,
      <Select key="perm" tour="permission-selector" label={t('chat.settings.permission')} value={s(task.qoder_permission, 'default')} options={QODER_PERMISSIONS} choices="permission" onChange={(v) => void applyTaskUpdate('set_task_qoder_permission', chatApi.setQoderPermission(id, v))} />,
      <Select
        key="window"
        label={t('chat.settings.contextWindow')}
        value={String(typeof task.qoder_context_window === 'number' ? task.qoder_context_window : 204800)}
        options={QODER_WINDOWS.map(([v, l]) => [String(v), l] as [string, string])}
        onChange={(v) => void applyTaskUpdate('set_task_qoder_context_window', chatApi.setQoderContextWindow(id, Number(v)))}
      />,
    );
  }

  const openMenu = (e: React.MouseEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    openContextMenu(r.left, r.bottom + 2, taskMenuItems(task, confirm, { markUnread: true }));
  };

  return (
    <div className="settings-bar" data-testid="settings-bar">
      <FamilySelect key="family" value={family} onChange={(v) => void setFamily(v)} testId="setting-family" />
      {selectors}
      <span className="spacer" />
      <UsageBadge usage={usage} task={task} />
      <button className="icon-btn" title={t('chat.menu.title')} aria-label={t('chat.menu.title')} data-testid="task-menu" onClick={openMenu}>
        <Icon name="menu" />
      </button>
    </div>
  );
});

/** The draft's family and permission mode, chosen before its first message creates the task. */
export function DraftSettings({ paneId }: { paneId: string }): ReactNode {
  const t = useT();
  const config = useApp((st) => st.paneDrafts[paneId]?.config);
  if (!config) return null;
  const set = (k: string, v: string) =>
    useApp.setState((st) => {
      const d = st.paneDrafts[paneId];
      return d ? { paneDrafts: { ...st.paneDrafts, [paneId]: { ...d, config: { ...d.config, [k]: v } } } } : {};
    });
  const setWindow = (v: number) =>
    useApp.setState((st) => {
      const d = st.paneDrafts[paneId];
      return d ? { paneDrafts: { ...st.paneDrafts, [paneId]: { ...d, config: { ...d.config, qoder_context_window: v } } } } : {};
    });
  const setDsh = (next: { preset: string | null; model: string | null; permission: string | null }) =>
    useApp.setState((st) => {
      const d = st.paneDrafts[paneId];
      return d ? { paneDrafts: { ...st.paneDrafts, [paneId]: { ...d, config: { ...d.config, dsh_preset: next.preset, dsh_model: next.model, dsh_permission: next.permission } } } } : {};
    });
  const save = (patch: Record<string, unknown>) => setDraftConfig(paneId, patch);
  const family = s(config.cli_kind, 'claude');
  return (
    <div className="settings-bar draft-settings" data-testid="draft-settings">
      {family === 'pi' ? <DraftPiThinking paneId={paneId} current={typeof config.pi_thinking === 'string' ? config.pi_thinking : null} /> : null}
      <FamilySelect value={family} onChange={(v) => set('cli_kind', v)} testId="draft-family" />
      {family === 'qoder' ? <DraftQoder config={config} set={set} setWindow={setWindow} /> : null}
      {family === 'codex' ? <DraftCodex config={config} set={set} save={save} /> : null}
      {family === 'opencode' ? (
        <>
          <OpencodeModelPicker cfg={config} onSave={save} testId="draft-opencode-model" />
          <Select label={t('chat.settings.effort')} value={s(config.opencode_effort, 'default')} options={OPENCODE_EFFORTS} choices="effort" onChange={(v) => set('opencode_effort', v)} testId="draft-opencode-effort" />
        </>
      ) : null}
      {family === 'kimi' ? <KimiSelectors cfg={config} onSave={save} testId="draft" taskId={null} /> : null}
      {family === 'pi' ? <PiModelPicker cfg={config} onSave={save} testId="draft-pi-model" /> : null}
      {family === 'hermes' ? <HermesModelPicker cfg={config} onSave={save} testId="draft-hermes-model" /> : null}
      {family === 'dsh' ? (
        <DshSelectors
          prefix="draft"
          config={{ preset: (config.dsh_preset as string | null) ?? null, model: (config.dsh_model as string | null) ?? null, permission: (config.dsh_permission as string | null) ?? null }}
          onChange={(next) => setDsh(next)}
        />
      ) : null}
      {family === 'claude' || family === 'pi' ? (
        <Select
          label={t('chat.settings.permission')}
          value={s(config.permission_mode, 'bypassPermissions')}
          options={family === 'pi' ? PI_PERMISSION_MODES : PERMISSION_MODES}
          choices="permission"
          onChange={(v) => set('permission_mode', v)}
          testId="draft-permission"
        />
      ) : null}
    </div>
  );
}

/** A Codex draft's model, effort and approval; they are copied onto the task its first message creates. */
function DraftCodex({ config, set, save }: { config: Record<string, unknown>; set: (k: string, v: string) => void; save: (patch: Record<string, unknown>) => void }): ReactNode {
  const t = useT();
  return (
    <>
      <CodexModelPicker cfg={config} onSave={save} testId="draft-codex-model" />
      <Select label={t('chat.settings.effort')} value={s(config.codex_effort, 'medium')} options={CODEX_EFFORTS} choices="effort" onChange={(v) => set('codex_effort', v)} testId="draft-codex-effort" />
      <Select
        label={t('chat.settings.approval')}
        value={s(config.codex_approval, 'auto')}
        options={approvalOptions(t)}
        onChange={(v) => set('codex_approval', v)}
        testId="draft-codex-approval"
      />
    </>
  );
}

/** A Qoder draft's own settings; they are copied onto the task once its first message creates it. */
function DraftQoder({ config, set, setWindow }: { config: Record<string, unknown>; set: (k: string, v: string) => void; setWindow: (v: number) => void }): ReactNode {
  const t = useT();
  const models = useQoderModels(true);
  const model = s(config.qoder_model, 'auto');
  return (
    <>
      <Select label={t('chat.settings.model')} value={model} options={withCurrent(models, model)} onChange={(v) => set('qoder_model', v)} testId="draft-qoder-model" tour="model-selector" />
      <Select label={t('chat.settings.effort')} value={s(config.qoder_effort, 'default')} options={QODER_EFFORTS} choices="effort" onChange={(v) => set('qoder_effort', v)} testId="draft-qoder-effort" />
      <Select label={t('chat.settings.permission')} value={s(config.qoder_permission, 'default')} options={QODER_PERMISSIONS} choices="permission" onChange={(v) => set('qoder_permission', v)} testId="draft-qoder-permission" />
      <Select
        label={t('chat.settings.contextWindow')}
        value={String(typeof config.qoder_context_window === 'number' ? config.qoder_context_window : 204800)}
        options={QODER_WINDOWS.map(([v, l]) => [String(v), l] as [string, string])}
        onChange={(v) => setWindow(Number(v))}
        testId="draft-qoder-window"
      />
    </>
  );
}

/** A Pi draft's thinking level; the task made from the draft gets it through set_task_pi_config. */
function DraftPiThinking({ paneId, current }: { paneId: string; current: string | null }): ReactNode {
  const t = useT();
  const levels = usePiThinkingLevels(true, null, null, null);
  const set = (v: string) =>
    useApp.setState((st) => {
      const d = st.paneDrafts[paneId];
      return d ? { paneDrafts: { ...st.paneDrafts, [paneId]: { ...d, config: { ...d.config, pi_thinking: v === 'default' ? null : v } } } } : {};
    });
  return <Select label={t('chat.settings.effort')} value={current ?? 'default'} options={piThinkingOptions(levels, current)} choices="effort" onChange={set} testId="draft-pi-thinking" />;
}
