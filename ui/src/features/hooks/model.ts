// Hook groups as the hooks settings page shows and edits them, and the pure steps of the
// page: offered families, their events and action types, the list filter and grouping,
// the list and map fields, and the checks of the Kimi Code and Hermes forms.
import { gateOpen, pageFamilies, type Betas } from '../../services/families';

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

export const isClaudeStyle = (f: HookFamily): boolean => f === 'claude' || f === 'qoder';
export const hasOwnForm = (f: HookFamily): boolean => f === 'kimi' || f === 'hermes';

const CLAUDE_EVENTS = [
  'SessionStart', 'Setup', 'SessionEnd', 'UserPromptSubmit', 'UserPromptExpansion', 'PreToolUse', 'PermissionRequest',
  'PermissionDenied', 'PostToolUse', 'PostToolUseFailure', 'PostToolBatch', 'SubagentStart', 'SubagentStop', 'TaskCreated',
  'TaskCompleted', 'Stop', 'StopFailure', 'Notification', 'MessageDisplay', 'CwdChanged', 'FileChanged', 'ConfigChange',
  'InstructionsLoaded', 'WorktreeCreate', 'WorktreeRemove', 'PreCompact', 'PostCompact', 'Elicitation', 'ElicitationResult',
  'TeammateIdle',
];
const CODEX_EVENTS = ['PreToolUse', 'PermissionRequest', 'PostToolUse', 'PreCompact', 'PostCompact', 'SessionStart', 'UserPromptSubmit', 'SubagentStart', 'SubagentStop', 'Stop'];
const PI_EVENTS = ['SessionStart', 'SessionEnd', 'UserPromptSubmit', 'PreToolUse', 'PostToolUse', 'PostToolUseFailure', 'PreCompact', 'PostCompact', 'Stop'];
export const KIMI_EVENTS = [
  'UserPromptSubmit', 'PreToolUse', 'Stop', 'PostToolUse', 'PostToolUseFailure', 'PermissionRequest', 'PermissionResult', 'SessionStart',
  'SessionEnd', 'SubagentStart', 'SubagentStop', 'StopFailure', 'Interrupt', 'PreCompact', 'PostCompact', 'Notification',
];
export const HERMES_EVENTS = ['pre_tool_call', 'post_tool_call', 'pre_llm_call', 'post_llm_call', 'pre_verify', 'on_session_start', 'on_session_end', 'subagent_start', 'subagent_stop'];
export const hermesTakesMatcher = (event: string): boolean => event === 'pre_tool_call' || event === 'post_tool_call';

export function familyEvents(f: HookFamily): string[] {
  if (f === 'codex') return CODEX_EVENTS;
  if (f === 'pi') return PI_EVENTS;
  if (f === 'kimi') return KIMI_EVENTS;
  if (f === 'hermes') return HERMES_EVENTS;
  return CLAUDE_EVENTS;
}

export const ACTION_TYPE_LABELS: Record<string, string> = { command: 'Command', http: 'HTTP', prompt: 'Prompt', agent: 'Agent', mcp_tool: 'MCP Tool' };

export function familyActionTypes(f: HookFamily): string[] {
  if (f === 'codex') return ['command', 'prompt', 'agent'];
  if (f === 'pi') return ['command'];
  return ['command', 'http', 'prompt', 'agent', 'mcp_tool'];
}

export type FieldKind = 'text' | 'multiline' | 'number' | 'switch' | 'list' | 'map';
export interface Field {
  key: string;
  label: string;
  kind: FieldKind;
}

const f = (key: string, label: string, kind: FieldKind): Field => ({ key, label, kind });
const TIMEOUT = f('timeout', 'Timeout (s)', 'number');
const CLAUDE_COMMAND = [f('command', 'Command', 'text'), f('args', 'Args', 'list'), TIMEOUT, f('statusMessage', 'Status message', 'text'), f('async', 'Async', 'switch'), f('if', 'If', 'text')];

/** The fields of an action type in a family; none for a type the family does not offer. */
export function actionFields(family: HookFamily, type: string): Field[] | null {
  if (!familyActionTypes(family).includes(type)) return null;
  switch (type) {
    case 'command':
      if (family === 'pi') return [f('command', 'Command', 'text'), TIMEOUT, f('async', 'Async', 'switch'), f('if', 'If', 'text')];
      if (family === 'codex') return [...CLAUDE_COMMAND, f('commandWindows', 'Command (Windows)', 'text'), f('shell', 'Shell', 'text')];
      return CLAUDE_COMMAND;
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

/** The Kimi Code and Hermes form: one command; the text key of the first failure, or the group. */
export function commandFormGroup(
  family: 'kimi' | 'hermes',
  form: { event: string; matcher: string; command: string; timeout: string },
): { ok: true; group: HookGroupInput } | { ok: false; key: string } {
  if (!form.event.trim()) return { ok: false, key: 'settings.hooks.eventRequired' };
  if (!form.command.trim()) return { ok: false, key: 'settings.hooks.commandRequired' };
  const max = family === 'hermes' ? 300 : 600;
  let timeout: number | undefined;
  if (form.timeout.trim()) {
    const n = Number(form.timeout);
    if (!Number.isInteger(n) || n < 1 || n > max) return { ok: false, key: family === 'hermes' ? 'settings.hooks.timeoutInvalidHermes' : 'settings.hooks.timeoutInvalid' };
    timeout = n;
  }
  const action: HookAction = { type: 'command', command: form.command.trim() };
  if (timeout !== undefined) action.timeout = timeout;
  const group: HookGroupInput = { event: form.event, actions: [action] };
  const matcher = family === 'hermes' && !hermesTakesMatcher(form.event) ? '' : form.matcher;
  if (matcher) group.matcher = matcher;
  return { ok: true, group };
}

export function descriptionKey(family: HookFamily): string {
  return `settings.hooks.description${family === 'claude' ? 'Claude' : family === 'codex' ? 'Codex' : family === 'kimi' ? 'Kimi' : family === 'qoder' ? 'Qoder' : family === 'hermes' ? 'Hermes' : 'Pi'}`;
}
