// A card's agent settings: the selectors each family shows in the card dialog (the fields of
// the stored task configuration they edit, with the values the store knows), and how the
// settings reach the card's task once it has one, through the same per-family setters the
// task's own settings bar uses.
import { chatApi } from '../chat/api';
import { EFFORTS, PERMISSION_MODES } from '../chat/settingsHelpers';
import { CLAUDE_MODELS } from '../agents/claude/ChatSelectors';
import { CODEX_APPROVALS, CODEX_EFFORTS } from '../agents/codex/ChatSelectors';
import { OPENCODE_EFFORTS, OPENCODE_PERMISSIONS } from '../agents/opencode/ChatSelectors';
import { QODER_EFFORTS, QODER_MODELS, QODER_PERMISSIONS } from '../agents/qoder/ChatSelectors';
import { PI_PERMISSION_MODES, PI_THINKING_LEVELS } from '../agents/pi/ChatSelectors';
import type { ChoiceGroup } from '../chat/Select';

export type AgentConfig = Record<string, unknown>;

/** One selector: the configuration key, its choices, and what an unset key shows. */
export interface AgentField {
  key: string;
  label: 'model' | 'effort' | 'permission' | 'approval';
  options: string[];
  unset: string;
  /** The phrases its values show with, as the task's own bar shows them. */
  choices?: ChoiceGroup;
}

/** "default" of a Pi thinking level stands for no level of the card's own (null). */
export const PI_DEFAULT = 'default';

const FIELDS: Record<string, AgentField[]> = {
  claude: [
    { key: 'model', label: 'model', options: CLAUDE_MODELS, unset: 'opus' },
    { key: 'effort', label: 'effort', options: EFFORTS, unset: 'max', choices: 'effort' },
    { key: 'permission_mode', label: 'permission', options: PERMISSION_MODES, unset: 'bypassPermissions', choices: 'permission' },
  ],
  codex: [
    { key: 'codex_effort', label: 'effort', options: CODEX_EFFORTS, unset: 'medium', choices: 'effort' },
    { key: 'codex_approval', label: 'approval', options: CODEX_APPROVALS, unset: 'auto' },
  ],
  opencode: [
    { key: 'opencode_effort', label: 'effort', options: OPENCODE_EFFORTS, unset: 'default', choices: 'effort' },
    { key: 'opencode_permission', label: 'permission', options: OPENCODE_PERMISSIONS, unset: 'auto', choices: 'opencodePermission' },
  ],
  qoder: [
    { key: 'qoder_model', label: 'model', options: QODER_MODELS, unset: 'auto' },
    { key: 'qoder_effort', label: 'effort', options: QODER_EFFORTS, unset: 'default', choices: 'effort' },
    { key: 'qoder_permission', label: 'permission', options: QODER_PERMISSIONS, unset: 'default', choices: 'permission' },
  ],
  pi: [
    { key: 'pi_thinking', label: 'effort', options: [PI_DEFAULT, ...PI_THINKING_LEVELS], unset: PI_DEFAULT, choices: 'effort' },
    { key: 'permission_mode', label: 'permission', options: PI_PERMISSION_MODES, unset: 'default', choices: 'permission' },
  ],
  // Kimi Code, Pi and Hermes choose their models with pickers of their own (board/FamilyPickers);
  // dsh has its own three pickers.
  kimi: [],
  hermes: [],
  dsh: [],
};

export function agentFields(kind: string): AgentField[] {
  return FIELDS[kind] ?? [];
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** What a selector shows for a configuration. */
export function fieldValue(cfg: AgentConfig, f: AgentField): string {
  const v = text(cfg[f.key]);
  return v !== null && f.options.includes(v) ? v : (v ?? f.unset);
}

/** The configuration after a selector changed. */
export function withField(cfg: AgentConfig, f: AgentField, value: string): AgentConfig {
  return { ...cfg, [f.key]: f.key === 'pi_thinking' && value === PI_DEFAULT ? null : value };
}

/**
 * Gives the card's task the card's agent settings: its family and the shared fields first,
 * then the family's own setters. Stops at the first refusal, which the caller shows.
 */
export async function applyAgentToTask(taskId: number, kind: string, cfg: AgentConfig): Promise<void> {
  await chatApi.updateTaskConfig({
    taskId,
    model: text(cfg.model) ?? 'opus',
    effort: text(cfg.effort) ?? 'max',
    permissionMode: text(cfg.permission_mode) ?? (kind === 'pi' ? 'default' : 'bypassPermissions'),
    cliKind: kind,
    providerId: text(cfg.provider_id),
    providerModel: text(cfg.provider_model),
  });
  const value = (key: string) => fieldValue(cfg, agentFields(kind).find((f) => f.key === key)!);
  switch (kind) {
    case 'codex':
      await chatApi.updateCodexConfig(taskId, value('codex_effort'), value('codex_approval'));
      await chatApi.updateCodexModel(taskId, text(cfg.codex_model), text(cfg.codex_provider_id), text(cfg.codex_provider_model));
      return;
    case 'opencode': {
      await chatApi.updateOpencodeModel(taskId, text(cfg.opencode_model), text(cfg.opencode_provider_id), text(cfg.opencode_provider_model));
      const effort = text(cfg.opencode_effort);
      if (effort !== null && effort !== 'default') await chatApi.updateOpencodeEffort(taskId, effort);
      const permission = text(cfg.opencode_permission);
      if (permission !== null) await chatApi.updateOpencodePermission(taskId, permission);
      return;
    }
    case 'qoder': {
      await chatApi.setQoderModel(taskId, text(cfg.qoder_model));
      const effort = text(cfg.qoder_effort);
      if (effort !== null && effort !== 'default') await chatApi.setQoderEffort(taskId, effort);
      const permission = text(cfg.qoder_permission);
      if (permission !== null && permission !== 'default') await chatApi.setQoderPermission(taskId, permission);
      if (typeof cfg.qoder_context_window === 'number') await chatApi.setQoderContextWindow(taskId, cfg.qoder_context_window);
      return;
    }
    case 'kimi':
      await chatApi.updateKimiModel(taskId, text(cfg.kimi_model));
      await chatApi.updateKimiMode(taskId, text(cfg.kimi_mode));
      await chatApi.updateKimiThinking(taskId, text(cfg.kimi_thinking));
      return;
    case 'hermes':
      await chatApi.setTaskHermesModel(taskId, text(cfg.hermes_model), text(cfg.hermes_provider_id), text(cfg.hermes_provider_model));
      return;
    case 'pi':
      await chatApi.setTaskPiConfig(taskId, text(cfg.pi_provider), text(cfg.pi_model), text(cfg.pi_thinking));
      return;
    case 'dsh':
      await chatApi.setTaskDshConfig(taskId, text(cfg.dsh_preset) ?? 'standard', text(cfg.dsh_model), text(cfg.dsh_permission) ?? 'danger-full-access');
      return;
    default:
      return;
  }
}
