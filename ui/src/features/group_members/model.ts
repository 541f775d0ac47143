// The member library's rules that need no view: the families a member can run on, their
// effort and permission choices, the avatars, the search filter and the form's values.

import { allFamilies, familyOf, firstFamily, type Betas, type MemberModel, type MemberPermission } from '../../services/families';
import { EFFORTS, PERMISSION_MODES } from '../chat/settingsHelpers';
import { phraseWithValue } from '../chat/Select';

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

/** The families the form offers, in order, each with its name; a family behind a beta switch only while it is on. */
export function familyChoices(betas: Betas): Array<readonly [string, string]> {
  return allFamilies().flatMap((f) => (f.members?.label !== undefined && (f.beta === undefined || betas[f.beta] === true) ? [[f.id, f.members.label] as const] : []));
}

export function familyLabel(kind: string): string {
  return familyOf(kind)?.members?.label ?? kind;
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
  return familyOf(kind)?.members?.permission ?? 'default';
}

/** The effort list: "" (the default) first, then a current value the family lacks, then the family's. */
export function effortChoices(kind: string, current: string): string[] {
  const own = familyOf(kind)?.members?.efforts ?? EFFORTS;
  return current !== '' && !own.includes(current) ? ['', current, ...own] : ['', ...own];
}

/** A permission choice: its value, and the dictionary key of its label when it has one. */
export type PermissionChoice = MemberPermission;

const PLAIN_PERMISSIONS: readonly PermissionChoice[] = PERMISSION_MODES.map((value) => ({ value }));

/** The family's permission modes, with a current one it lacks kept at the end. */
export function permissionChoices(kind: string, current: string): readonly PermissionChoice[] {
  const own = familyOf(kind)?.members?.permissions ?? PLAIN_PERMISSIONS;
  return current !== '' && !own.some((p) => p.value === current) ? [...own, { value: current }] : own;
}

/** What a permission choice shows: its own label with the value beside it, else the family's phrase for it. */
export function permissionText(t: (key: string) => string, kind: string, p: PermissionChoice): string {
  if (p.labelKey) return phraseWithValue(t(p.labelKey), p.value);
  return familyOf(kind)?.members?.permissionPhrase?.(t, p.value) ?? p.value;
}

/** The members the search shows, in the server's order (oldest first). */
export function filterMembers(members: GroupMember[], search: string): GroupMember[] {
  const q = search.trim().toLowerCase();
  if (q === '') return members;
  return members.filter((m) =>
    [m.name, m.description, m.cliKind, familyLabel(m.cliKind)].some((field) => field.toLowerCase().includes(q)),
  );
}

/** The form's first values: the member's own, or a new member of the first family. */
export function initialFields(member: GroupMember | null, initialName?: string): MemberFields {
  if (member) {
    const { name, description, cliKind, model, effort, providerId, permissionMode, avatarEmoji } = member;
    return { name, description, cliKind, model, effort, providerId, permissionMode, avatarEmoji };
  }
  return {
    name: initialName ?? '',
    description: '',
    cliKind: firstFamily(),
    model: '',
    effort: '',
    providerId: '',
    permissionMode: defaultPermission(firstFamily()),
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
export type ModelEntry = MemberModel;

type Row = Record<string, unknown>;
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const modelsOf = (r: Row) => (Array.isArray(r.models) ? r.models.filter((m): m is string => typeof m === 'string' && m.trim() !== '') : []);

/** The models of a family's own login, under the login's name (or the family's, for a login without one). */
export const loginModels =
  (loginId: string, familyName: string) =>
  (providers: ReadonlyArray<Row>): ModelEntry[] => {
    const login = providers.find((r) => r.id === loginId);
    return login ? modelsOf(login).map((model) => ({ group: text(login.name) || familyName, model, providerId: '' })) : [];
  };

/**
 * The picker's entries for a family, grouped by source: the family's own (its tiers, its
 * login's models), then the models of every enabled provider the family takes.
 */
export function modelEntries(kind: string, providers: unknown[]): ModelEntry[] {
  const rows = providers.filter((p): p is Row => typeof p === 'object' && p !== null);
  const choices = familyOf(kind)?.members;
  const out: ModelEntry[] = [...(choices?.ownModels?.(rows) ?? [])];
  for (const r of rows) {
    if (r.enabled !== true || r.kind === 'oauth' || typeof r.id !== 'string') continue;
    if (choices?.takesProvider && !choices.takesProvider(r)) continue;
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
