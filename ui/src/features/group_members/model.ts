// The member library's rules that need no view: the families a member can run on, their
// effort and permission choices, the avatars, the search filter and the form's values.

import type { ChoiceGroup } from '../chat/Select';

/** One member as list_group_members answers it. */
export interface GroupMember {
  id: string;
  name: string;
  description: string;
  cliKind: string;
  model: string;
  effort: string;
  providerId: string;
  permissionMode: string;
  avatarEmoji: string;
  createdAt: string;
}

/** The eight values create_group_member and update_group_member take. */
export interface MemberFields {
  name: string;
  description: string;
  cliKind: string;
  model: string;
  effort: string;
  providerId: string;
  permissionMode: string;
  avatarEmoji: string;
}

export const FAMILY_CHOICES: ReadonlyArray<readonly [string, string]> = [
  ['claude', 'Claude Code'],
  ['codex', 'Codex CLI'],
  ['opencode', 'OpenCode CLI'],
  ['kimi', 'Kimi Code'],
  ['qoder', 'Qoder CLI'],
  ['hermes', 'Hermes'],
];

/** The families the form offers; Hermes only while its preview is on. */
export function familyChoices(hermesBeta: boolean): Array<readonly [string, string]> {
  return FAMILY_CHOICES.filter(([v]) => v !== 'hermes' || hermesBeta);
}

export function familyLabel(kind: string): string {
  return FAMILY_CHOICES.find(([v]) => v === kind)?.[1] ?? kind;
}

// The three people-at-work avatars are joined sequences: without the zero-width joiner
// they draw as two emoji each.
export const AVATARS = ['🤖', '🧠', '🦾', '👨\u200d💻', '👩\u200d💻', '🧑\u200d🔬', '🎯', '🔥', '⚡', '🌟', '🐉', '🦁', '🐯', '🦊', '🐼', '🦉'];
export const DEFAULT_AVATAR = '🤖';

/** The avatar grid: the sixteen, and a member's own avatar after them when it is another. */
export function avatarChoices(current: string): string[] {
  return current !== '' && !AVATARS.includes(current) ? [...AVATARS, current] : AVATARS;
}

export function defaultPermission(kind: string): string {
  switch (kind) {
    case 'codex':
    case 'opencode':
    case 'kimi':
      return 'auto';
    case 'dsh':
      return 'danger-full-access';
    default:
      return 'default';
  }
}

const EFFORTS: Record<string, string[]> = {
  claude: ['low', 'medium', 'high', 'xhigh', 'max', 'ultracode'],
  codex: ['minimal', 'low', 'medium', 'high', 'xhigh'],
  opencode: ['default', 'minimal', 'low', 'medium', 'high', 'xhigh'],
  kimi: ['default', 'off', 'minimal', 'low', 'medium', 'high', 'max'],
  qoder: ['default', 'low', 'medium', 'high', 'xhigh', 'max'],
};
EFFORTS.hermes = EFFORTS.claude!;
EFFORTS.pi = EFFORTS.claude!;
EFFORTS.dsh = EFFORTS.claude!;

/** The effort list: "" (the default) first, then a current value the family lacks, then the family's. */
export function effortChoices(kind: string, current: string): string[] {
  const own = EFFORTS[kind] ?? EFFORTS.claude!;
  return current !== '' && !own.includes(current) ? ['', current, ...own] : ['', ...own];
}

/** A permission choice: its value, and the dictionary key of its label when it has one. */
export interface PermissionChoice {
  value: string;
  labelKey?: string;
}

const PERMISSIONS: Record<string, PermissionChoice[]> = {
  claude: ['default', 'plan', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'].map((value) => ({ value })),
  qoder: ['default', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'].map((value) => ({ value })),
  codex: [
    { value: 'readOnly', labelKey: 'settings.groupMembers.perm.codex.readOnly' },
    { value: 'auto', labelKey: 'settings.groupMembers.perm.codex.auto' },
    { value: 'fullAccess', labelKey: 'settings.groupMembers.perm.codex.fullAccess' },
  ],
  opencode: ['auto', 'ask'].map((value) => ({ value })),
  kimi: ['default', 'plan', 'auto', 'yolo'].map((value) => ({ value })),
  pi: [
    { value: 'default', labelKey: 'selectorBar.perm.pi.default' },
    { value: 'plan', labelKey: 'selectorBar.perm.pi.plan' },
    { value: 'bypassPermissions', labelKey: 'selectorBar.perm.pi.bypassPermissions' },
  ],
  dsh: [
    { value: 'read-only', labelKey: 'selectorBar.dsh.perm.readOnly' },
    { value: 'workspace-write', labelKey: 'selectorBar.dsh.perm.workspaceWrite' },
    { value: 'danger-full-access', labelKey: 'selectorBar.dsh.perm.fullAccess' },
  ],
};
PERMISSIONS.hermes = PERMISSIONS.claude!;

/** The phrases of the families whose modes are the task bar's own choices. */
const PERMISSION_PHRASES: Record<string, ChoiceGroup> = {
  claude: 'permission',
  qoder: 'permission',
  hermes: 'permission',
  opencode: 'opencodePermission',
  kimi: 'kimiMode',
};
export const permissionPhrases = (kind: string): ChoiceGroup | undefined => PERMISSION_PHRASES[kind];

/** The family's permission modes, with a current one it lacks kept at the end. */
export function permissionChoices(kind: string, current: string): PermissionChoice[] {
  const own = PERMISSIONS[kind] ?? PERMISSIONS.claude!;
  return current !== '' && !own.some((p) => p.value === current) ? [...own, { value: current }] : own;
}

/** The members the search shows, in the server's order (oldest first). */
export function filterMembers(members: GroupMember[], search: string): GroupMember[] {
  const q = search.trim().toLowerCase();
  if (q === '') return members;
  return members.filter((m) =>
    [m.name, m.description, m.cliKind, familyLabel(m.cliKind)].some((field) => field.toLowerCase().includes(q)),
  );
}

/** The form's first values: the member's own, or a new Claude Code member. */
export function initialFields(member: GroupMember | null, initialName?: string): MemberFields {
  if (member) {
    const { name, description, cliKind, model, effort, providerId, permissionMode, avatarEmoji } = member;
    return { name, description, cliKind, model, effort, providerId, permissionMode, avatarEmoji };
  }
  return {
    name: initialName ?? '',
    description: '',
    cliKind: 'claude',
    model: '',
    effort: '',
    providerId: '',
    permissionMode: defaultPermission('claude'),
    avatarEmoji: DEFAULT_AVATAR,
  };
}

/** A new family starts from its defaults: no model, provider or effort, its own permission mode. */
export function withFamily(fields: MemberFields, cliKind: string): MemberFields {
  return { ...fields, cliKind, model: '', providerId: '', effort: '', permissionMode: defaultPermission(cliKind) };
}

export const RESERVED_NAME = '所有人';
export const isReservedName = (name: string) => name.trim() === RESERVED_NAME;

/** The backend's error text without its kind prefix, as the user reads it. */
export function stripErrorPrefix(text: string): string {
  for (const p of ['invalid input: ', 'not found: ', 'io error: ', 'internal: ']) {
    if (text.startsWith(p)) return text.slice(p.length);
  }
  return text;
}

/** One choice of the member's model picker. */
export interface ModelEntry {
  group: string; // the source's heading: "Claude", a login's name, a provider's name
  model: string;
  providerId: string; // '' for the tiers and the family's own login models
}

export const CLAUDE_TIERS = ['fable', 'opus', 'sonnet', 'haiku'];

type Row = Record<string, unknown>;
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const modelsOf = (r: Row) => (Array.isArray(r.models) ? r.models.filter((m): m is string => typeof m === 'string' && m.trim() !== '') : []);

/**
 * The picker's entries for a family, grouped by source: Claude Code's tiers, the models of
 * the family's own login (Codex, Kimi Code, Qoder), then every enabled provider's models
 * (for Claude Code only providers with an Anthropic address).
 */
export function modelEntries(kind: string, providers: unknown[]): ModelEntry[] {
  const rows = providers.filter((p): p is Row => typeof p === 'object' && p !== null);
  const out: ModelEntry[] = [];
  if (kind === 'claude') for (const model of CLAUDE_TIERS) out.push({ group: 'Claude', model, providerId: '' });
  if (kind === 'codex' || kind === 'kimi' || kind === 'qoder') {
    const login = rows.find((r) => r.id === `${kind}-oauth`);
    for (const model of login ? modelsOf(login) : []) out.push({ group: text(login!.name) || familyLabel(kind), model, providerId: '' });
  }
  for (const r of rows) {
    if (r.enabled !== true || r.kind === 'oauth' || typeof r.id !== 'string') continue;
    if (kind === 'claude' && text(r.anthropicBaseUrl).trim() === '') continue;
    for (const model of modelsOf(r)) out.push({ group: text(r.name) || r.id, model, providerId: r.id });
  }
  return out;
}

/** What the model button shows: the default, or the chosen model with its provider's name. */
export function modelLabel(fields: Pick<MemberFields, 'model' | 'providerId'>, entries: ModelEntry[], defaultText: string): string {
  if (fields.model === '' && fields.providerId === '') return defaultText;
  if (fields.providerId === '') return fields.model;
  const hit = entries.find((e) => e.providerId === fields.providerId);
  return `${hit ? hit.group : fields.providerId} · ${fields.model}`;
}

/** The entries that match the picker's search, by model or source. */
export function searchEntries(entries: ModelEntry[], search: string): ModelEntry[] {
  const q = search.trim().toLowerCase();
  return q === '' ? entries : entries.filter((e) => e.model.toLowerCase().includes(q) || e.group.toLowerCase().includes(q));
}
