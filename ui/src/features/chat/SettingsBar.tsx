// The task's settings bar: the agent family and the selectors of that family, the context
// usage badge and the task menu. Each change calls the family's setter and puts the answered
// task in place of the window's copy.
import { Icon } from '../../services/icons';
import { memo, useEffect, type ReactNode } from 'react';
export { Select } from './Select';
import { useApp } from '../../services/store';
import { openContextMenu } from '../../services/contextMenu';
import { taskMenuItems } from '../../services/taskMenu';
import { useConfirm } from '../../services/confirm';
import type { Task } from '../../services/types';
import { familyIds, familyOf, firstFamily } from '../../services/families';
import { useT } from '../../i18n/useT';
import { applyTaskUpdate, saveTaskSettings, setDraftConfig } from './actions';
import { chatApi } from './api';
import { usedTokens, type Usage } from './model';
import { Select, choiceLabel } from './Select';
import { textOr as s } from './settingsHelpers';
import { useWindowData } from '../../services/windowData';
import { refreshDetectedClis } from '../../services/globalEvents';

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
  const options = familyIds().map((f): [string, string] => {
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
  const own = familyOf(String(task.cli_kind ?? ''))?.contextWindow?.(task);
  if (own !== undefined) return own;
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
  const family = s(task.cli_kind, firstFamily());
  const update = (patch: Partial<ReturnType<typeof configArgs>>) => applyTaskUpdate('update_task_config', chatApi.updateTaskConfig({ ...configArgs(task), ...patch }));

  const setFamily = async (next: string) => {
    await update({ cliKind: next });
    const latest = useApp.getState().findTask(id) ?? task;
    await familyOf(next)?.chat.chosen?.(latest);
  };

  const cfg = task as unknown as Record<string, unknown>;
  const save = (patch: Record<string, unknown>) => void saveTaskSettings(task, patch);
  const Selectors = familyOf(family)?.chat.Task;

  const openMenu = (e: React.MouseEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    openContextMenu(r.left, r.bottom + 2, taskMenuItems(task, confirm, { markUnread: true }));
  };

  return (
    <div className="settings-bar" data-testid="settings-bar">
      <FamilySelect key="family" value={family} onChange={(v) => void setFamily(v)} testId="setting-family" />
      {Selectors ? <Selectors task={task} cfg={cfg} save={save} update={update} /> : null}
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
  const config = useApp((st) => st.paneDrafts[paneId]?.config);
  if (!config) return null;
  const save = (patch: Record<string, unknown>) => setDraftConfig(paneId, patch);
  const family = s(config.cli_kind, firstFamily());
  const chat = familyOf(family)?.chat;
  const props = { paneId, config, save };
  return (
    <div className="settings-bar draft-settings" data-testid="draft-settings">
      {chat?.DraftLead ? <chat.DraftLead {...props} /> : null}
      <FamilySelect value={family} onChange={(v) => save({ cli_kind: v })} testId="draft-family" />
      {chat?.Draft ? <chat.Draft {...props} /> : null}
    </div>
  );
}
