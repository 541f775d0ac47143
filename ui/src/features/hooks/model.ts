// Hook groups as the hooks settings page shows and edits them, and the pure steps of the
// page: offered families, their events and action types, the list filter and grouping,
// the list and map fields, and the checks of the one-command forms.
import { familyOf, gateOpen, pageFamilies, type Betas, type HookCommandForm, type HookField, type HookRules } from '../../services/families';

export type HookScope = 'user' | 'projectShared' | 'projectLocal';
/** A family id the registry holds. */
export type HookFamily = string;
export type ScopeTab = 'user' | 'project' | 'plugin';

export interface HookAction {
  type: string;
  [key: string]: unknown;
}

export interface HookSource {
  kind: 'user' | 'projectShared' | 'projectLocal' | 'managed' | 'plugin';
  name?: string;
}

export interface HookGroup {
  id: string;
  event: string;
  matcher?: string;
  actions: HookAction[];
  scope: HookScope;
  source: HookSource;
  editable: boolean;
}

export interface HookGroupInput {
  event: string;
  matcher?: string;
  actions: HookAction[];
}

export interface HookGroupBody {
  matcher?: string;
  actions: HookAction[];
}

export function hookFamilies(betas: Betas): HookFamily[] {
  return pageFamilies('hooks', (f) => gateOpen(f, betas));
}

/** The family's hook rules; a family that registers none has the common format's. */
export const hookRules = (f: HookFamily): HookRules | undefined => familyOf(f)?.hooks;

/** Whether a project's hooks live in a shared and a local file. */
export const hasLocalProjectFile = (f: HookFamily): boolean => hookRules(f)?.localProjectFile === true;
export const hasOwnForm = (f: HookFamily): boolean => hookRules(f)?.commandForm !== undefined;
/** Whether the page lists the hooks the family's plugins bring. */
export const listsPluginHooks = (f: HookFamily): boolean => hookRules(f)?.pluginHooks !== false;

/** The events of the common hooks format. */
const COMMON_EVENTS = [
  'SessionStart', 'Setup', 'SessionEnd', 'UserPromptSubmit', 'UserPromptExpansion', 'PreToolUse', 'PermissionRequest',
  'PermissionDenied', 'PostToolUse', 'PostToolUseFailure', 'PostToolBatch', 'SubagentStart', 'SubagentStop', 'TaskCreated',
  'TaskCompleted', 'Stop', 'StopFailure', 'Notification', 'MessageDisplay', 'CwdChanged', 'FileChanged', 'ConfigChange',
  'InstructionsLoaded', 'WorktreeCreate', 'WorktreeRemove', 'PreCompact', 'PostCompact', 'Elicitation', 'ElicitationResult',
  'TeammateIdle',
];

export function familyEvents(f: HookFamily): readonly string[] {
  return hookRules(f)?.events ?? COMMON_EVENTS;
}

export const ACTION_TYPE_LABELS: Record<string, string> = { command: 'Command', http: 'HTTP', prompt: 'Prompt', agent: 'Agent', mcp_tool: 'MCP Tool' };
const ALL_ACTION_TYPES = ['command', 'http', 'prompt', 'agent', 'mcp_tool'];

export function familyActionTypes(f: HookFamily): readonly string[] {
  return hookRules(f)?.actionTypes ?? ALL_ACTION_TYPES;
}

export type FieldKind = HookField['kind'];
export type Field = HookField;

export const hookField = (key: string, label: string, kind: FieldKind): Field => ({ key, label, kind });
const f = hookField;
export const TIMEOUT_FIELD = f('timeout', 'Timeout (s)', 'number');
const TIMEOUT = TIMEOUT_FIELD;
/** The common command action's fields. */
export const COMMAND_FIELDS: readonly Field[] = [f('command', 'Command', 'text'), f('args', 'Args', 'list'), TIMEOUT, f('statusMessage', 'Status message', 'text'), f('async', 'Async', 'switch'), f('if', 'If', 'text')];

/** The fields of an action type in a family; none for a type the family does not offer. */
export function actionFields(family: HookFamily, type: string): readonly Field[] | null {
  if (!familyActionTypes(family).includes(type)) return null;
  switch (type) {
    case 'command':
      return hookRules(family)?.commandFields ?? COMMAND_FIELDS;
    case 'http':
      return [f('url', 'URL', 'text'), f('headers', 'Headers', 'map'), f('allowedEnvVars', 'Allowed env vars', 'list'), TIMEOUT];
    case 'prompt':
      return [f('prompt', 'Prompt', 'multiline'), f('model', 'Model', 'text'), TIMEOUT];
    case 'agent':
      return [f('prompt', 'Prompt', 'multiline'), TIMEOUT];
    case 'mcp_tool':
      return [f('server', 'Server', 'text'), f('tool', 'Tool', 'text'), TIMEOUT];
    default:
      return null;
  }
}

/** Which groups a scope tab shows. */
export function filterGroups(groups: HookGroup[], tab: ScopeTab, local: boolean): HookGroup[] {
  if (tab === 'plugin') return groups.filter((g) => g.source.kind === 'plugin');
  const scope: HookScope = tab === 'user' ? 'user' : local ? 'projectLocal' : 'projectShared';
  return groups.filter((g) => g.scope === scope && g.source.kind !== 'plugin');
}

/** Events in the order each first occurs, groups in reply order. */
export function groupByEvent(groups: HookGroup[]): [string, HookGroup[]][] {
  const out = new Map<string, HookGroup[]>();
  for (const g of groups) out.set(g.event, [...(out.get(g.event) ?? []), g]);
  return [...out.entries()];
}

export function scopeOfNewGroup(tab: ScopeTab, local: boolean): HookScope {
  return tab === 'project' ? (local ? 'projectLocal' : 'projectShared') : 'user';
}

export const listToText = (v: unknown): string => (Array.isArray(v) ? v.join('\n') : '');
export const textToList = (text: string): string[] =>
  text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
export const mapToText = (v: unknown): string =>
  v && typeof v === 'object' && !Array.isArray(v) ? Object.entries(v as Record<string, unknown>).map(([k, val]) => `${k}=${String(val)}`).join('\n') : '';
export function textToMap(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split(/\r?\n/)) {
    const eq = line.indexOf('=');
    if (eq <= 0) continue;
    const key = line.slice(0, eq).trim();
    if (key) out[key] = line.slice(eq + 1).trim();
  }
  return out;
}

/** A family's one-command form: the text key of the first failure, or the group. */
export function commandFormGroup(
  family: HookFamily,
  form: { event: string; matcher: string; command: string; timeout: string },
): { ok: true; group: HookGroupInput } | { ok: false; key: string } {
  const rules = commandFormRules(family);
  if (!form.event.trim()) return { ok: false, key: 'settings.hooks.eventRequired' };
  if (!form.command.trim()) return { ok: false, key: 'settings.hooks.commandRequired' };
  let timeout: number | undefined;
  if (form.timeout.trim()) {
    const n = Number(form.timeout);
    if (!Number.isInteger(n) || n < 1 || n > rules.maxTimeout) return { ok: false, key: rules.timeoutInvalid };
    timeout = n;
  }
  const action: HookAction = { type: 'command', command: form.command.trim() };
  if (timeout !== undefined) action.timeout = timeout;
  const group: HookGroupInput = { event: form.event, actions: [action] };
  const matcher = rules.takesMatcher(form.event) ? form.matcher : '';
  if (matcher) group.matcher = matcher;
  return { ok: true, group };
}

/** The one-command form's rules for a family that registers none. */
const ANY_COMMAND: HookCommandForm = { maxTimeout: 600, timeoutInvalid: 'settings.hooks.timeoutInvalid', takesMatcher: () => true };
export const commandFormRules = (f: HookFamily): HookCommandForm => hookRules(f)?.commandForm ?? ANY_COMMAND;

export function descriptionKey(family: HookFamily): string {
  return hookRules(family)?.description ?? '';
}
