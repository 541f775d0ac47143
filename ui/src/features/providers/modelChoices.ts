// Which providers' models a family's model picker offers, by what the family needs of a
// provider, and the login models that come first for a family with a login of its own. Pure: the pickers hand in the rows of
// list_model_providers as the backend answered them.
import { familyOf, type ProviderNeeds } from '../../services/families';
import { shortWindow } from './model';

/** One choice: what it sends (a provider id, or null for the family's own login) and shows. */
export interface ModelChoice {
  providerId: string | null;
  model: string;
  label: string;
  /** A second line, such as the model's context window. */
  detail?: string | null;
}

export interface ModelGroup {
  id: string;
  title: string;
  choices: ModelChoice[];
}

type Row = Record<string, unknown>;

const filled = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';
const rowsOf = (list: unknown): Row[] => (Array.isArray(list) ? list.filter((x): x is Row => typeof x === 'object' && x !== null) : []);
const modelsOf = (r: Row): string[] => (Array.isArray(r.models) ? r.models.filter(filled) : []);

export type { ProviderNeeds };

/** What a family needs of a provider; a family that names nothing runs with none. */
export const providerNeedsOf = (family: string): ProviderNeeds => familyOf(family)?.providerNeeds ?? { urls: [] };


/** True when `search` (ignoring case) occurs in the provider's name, id and model joined by blanks. */
export function matchesSearch(name: string, id: string, model: string, search: string): boolean {
  const needle = search.trim().toLowerCase();
  return needle === '' || `${name} ${id} ${model}`.toLowerCase().includes(needle);
}

/**
 * The providers a family can run with — no login row, enabled, with an API key and one of the
 * family's addresses — each with its models that match the search; a provider left with no
 * model is left out. The rows keep the backend's order.
 */
export function providerGroups(list: unknown, needs: ProviderNeeds, search = ''): ModelGroup[] {
  const out: ModelGroup[] = [];
  for (const r of rowsOf(list)) {
    if (typeof r.id !== 'string' || r.kind === 'oauth' || r.enabled !== true || !filled(r.apiKey)) continue;
    if (!needs.urls.some((u) => filled(r[u]))) continue;
    const id = r.id;
    const name = filled(r.name) ? r.name : id;
    const windows = (typeof r.modelContextWindows === 'object' && r.modelContextWindows !== null ? r.modelContextWindows : {}) as Record<string, unknown>;
    const choices = modelsOf(r)
      .filter((m) => matchesSearch(name, id, m, search))
      .map((model) => {
        const w = windows[model];
        return { providerId: id, model, label: model, detail: needs.withWindows && typeof w === 'number' && w > 0 ? shortWindow(w) : null };
      });
    if (choices.length > 0) out.push({ id, title: name, choices });
  }
  return out;
}

/** The models of a family's login row (`codex-oauth`, `kimi-oauth`, …), in its order. */
export function loginModels(list: unknown, rowId: string): string[] {
  const row = rowsOf(list).find((r) => r.id === rowId);
  return row ? modelsOf(row) : [];
}

/** The name a login row shows, else `fallback`. */
export function loginName(list: unknown, rowId: string, fallback: string): string {
  const row = rowsOf(list).find((r) => r.id === rowId);
  return row && filled(row.name) ? row.name : fallback;
}

/**
 * The name a provider row shows, else its id; `deleted` when the loaded list (an array) holds
 * no such row, so a task left on a provider since deleted says so instead of showing its id.
 * Before the list has loaded (`list` null) nothing is known yet and the id stands.
 */
export function providerName(list: unknown, id: string, deleted: string): string {
  if (providerDeleted(list, id)) return deleted;
  const row = rowsOf(list).find((r) => r.id === id);
  return row && filled(row.name) ? row.name : id;
}

/** Whether the loaded list (an array; anything else is not loaded yet) holds no row `id`. */
export function providerDeleted(list: unknown, id: string): boolean {
  return Array.isArray(list) && !rowsOf(list).some((r) => r.id === id);
}

/** A choice's key in a list of groups: the provider (or none) and the model. */
export const choiceKey = (providerId: string | null, model: string): string => JSON.stringify([providerId, model]);
