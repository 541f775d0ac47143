// Pi's hook groups as the hooks settings page edits them: the records the hook-group commands
// answer, the editor's draft of a group and the input it submits. Only what pi-hooks runs is
// offered: the user and project scopes, nine events and command actions.

export type PiHookScope = 'user' | 'projectShared';
export const PI_HOOK_SCOPES: PiHookScope[] = ['user', 'projectShared'];

export const PI_HOOK_EVENTS = [
  'SessionStart',
  'SessionEnd',
  'UserPromptSubmit',
  'PreToolUse',
  'PostToolUse',
  'PostToolUseFailure',
  'PreCompact',
  'PostCompact',
  'Stop',
] as const;

/** An action as the backend answers it; members it does not know about ride along. */
export interface HookAction {
  type: string;
  command?: string;
  timeout?: number;
  async?: boolean;
  if?: string;
  [key: string]: unknown;
}

export interface HookGroup {
  id: string;
  event: string;
  matcher?: string;
  actions: HookAction[];
  scope: 'user' | 'projectShared' | 'projectLocal';
  source: { kind: string; name?: string };
  editable: boolean;
}

export interface HookGroupInput {
  event: string;
  matcher?: string;
  actions: HookAction[];
}

export interface ActionDraft {
  command: string;
  timeout: string;
  async: boolean;
  if: string;
  /** The action's other members, written back unchanged so an edit loses nothing. */
  rest: Record<string, unknown>;
}

export interface GroupDraft {
  /** The group being edited; null for a new one. */
  id: string | null;
  scope: PiHookScope;
  event: string;
  matcher: string;
  actions: ActionDraft[];
}

export function emptyAction(): ActionDraft {
  return { command: '', timeout: '', async: false, if: '', rest: {} };
}

export function newDraft(scope: PiHookScope): GroupDraft {
  return { id: null, scope, event: PI_HOOK_EVENTS[0], matcher: '', actions: [emptyAction()] };
}

export function draftFromGroup(g: HookGroup): GroupDraft {
  return {
    id: g.id,
    scope: g.scope === 'projectShared' ? 'projectShared' : 'user',
    event: g.event,
    matcher: g.matcher ?? '',
    actions: g.actions.map((a) => {
      const { type: _type, command, timeout, async, if: cond, ...rest } = a;
      return {
        command: command ?? '',
        timeout: typeof timeout === 'number' ? String(timeout) : '',
        async: async === true,
        if: cond ?? '',
        rest,
      };
    }),
  };
}

/**
 * What the editor submits. Blank optional fields are left out; the command goes as typed
 * (the backend refuses a blank one with its own text); a timeout that is not a whole number
 * of seconds is sent as typed so the backend's refusal names it.
 */
export function inputFromDraft(d: GroupDraft): HookGroupInput {
  const out: HookGroupInput = { event: d.event, actions: [] };
  const matcher = d.matcher.trim();
  if (matcher !== '') out.matcher = matcher;
  for (const a of d.actions) {
    const action: HookAction = { ...a.rest, type: 'command', command: a.command };
    const timeout = a.timeout.trim();
    if (timeout !== '') action.timeout = /^\d+$/.test(timeout) ? Number(timeout) : (timeout as unknown as number);
    if (a.async) action.async = true;
    else delete action.async;
    const cond = a.if.trim();
    if (cond !== '') action.if = cond;
    else delete action.if;
    out.actions.push(action);
  }
  return out;
}

/** The listing as the page shows it: user groups first, then the project's, each in file order. */
export function piGroups(list: HookGroup[]): HookGroup[] {
  const rank = (g: HookGroup) => (g.scope === 'user' ? 0 : 1);
  return list.filter((g) => g.scope !== 'projectLocal').sort((a, b) => rank(a) - rank(b));
}
