// MCP servers as the settings page shows them, and the pure steps of the page: which
// families it offers, the search filter, and the form or JSON text turned into the server
// definition the backend validates.
import { gateOpen, pagePart, pageFamilies, type Betas } from '../../services/families';

export type McpScope = 'user' | 'workspace' | 'local';

export const SCOPE_LABEL_KEYS: Record<McpScope, string> = {
  user: 'settings.mcp.scopeUser',
  workspace: 'settings.mcp.scopeWorkspace',
  local: 'settings.mcp.scopeLocal',
};
/** A family id the registry holds. */
export type McpFamily = string;

export interface McpServerEntry {
  id: string;
  name: string;
  scope: McpScope;
  transport: string;
  summary: string;
  enabled: boolean;
  config: Record<string, unknown>;
}

export interface McpHealth {
  status: 'ok' | 'error' | 'unsupported';
  latencyMs: number | null;
  error: string | null;
}

/** The page's tabs: each family with MCP servers, a gated one while `featureVisible` (the feature-gated ones) or its beta switch says. */
export function mcpFamilies(betas: Betas, featureVisible: () => boolean = () => false): McpFamily[] {
  return pageFamilies('mcp', (f) => gateOpen(f, betas, featureVisible));
}

/** Switching needs a workspace only for a family whose switch lives per project. */
export function canToggle(family: McpFamily, hasWorkspace: boolean): boolean {
  return pagePart(family, 'mcp')?.toggleNeedsWorkspace !== true || hasWorkspace;
}

export function workspaceScopeOffered(family: McpFamily, hasWorkspace: boolean): boolean {
  return hasWorkspace && pagePart(family, 'mcp')?.workspaceScopes !== undefined;
}

/** The scopes beside the user's the form shows: the family's, else the workspace's, offered or not. */
export function workspaceScopes(family: McpFamily): readonly McpScope[] {
  return (pagePart(family, 'mcp')?.workspaceScopes as readonly McpScope[] | undefined) ?? ['workspace'];
}

export function filterEntries(entries: McpServerEntry[], search: string): McpServerEntry[] {
  const q = search.trim().toLowerCase();
  if (!q) return entries;
  return entries.filter((e) => e.name.toLowerCase().includes(q) || e.summary.toLowerCase().includes(q));
}

export function descriptionKey(family: McpFamily): string {
  return pagePart(family, 'mcp')?.descriptionKey ?? 'settings.mcp.description';
}

export type Transport = 'stdio' | 'http' | 'sse';

export interface McpForm {
  name: string;
  transport: Transport;
  command: string;
  args: string;
  env: string;
  url: string;
  headers: string;
}

export const EMPTY_FORM: McpForm = { name: '', transport: 'stdio', command: '', args: '', env: '', url: '', headers: '' };

const isPlainObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The form of an entry opened for edit. */
export function formFromEntry(entry: McpServerEntry): McpForm {
  const c = entry.config ?? {};
  const type = typeof c.type === 'string' ? c.type : 'stdio';
  const transport: Transport = type === 'http' || type === 'sse' ? type : 'stdio';
  const pretty = (v: unknown) => (v === undefined ? '' : JSON.stringify(v, null, 2));
  if (transport === 'stdio') {
    const args = Array.isArray(c.args) ? c.args.map((a) => String(a)).join(' ') : '';
    return { ...EMPTY_FORM, name: entry.name, transport, command: typeof c.command === 'string' ? c.command : '', args, env: pretty(c.env) };
  }
  return { ...EMPTY_FORM, name: entry.name, transport, url: typeof c.url === 'string' ? c.url : '', headers: pretty(c.headers) };
}

/** The JSON tab's starting text in edit mode: the entry under its name. */
export function jsonFromEntry(entry: McpServerEntry): string {
  return JSON.stringify({ [entry.name]: entry.config }, null, 2);
}

/** A failure: the text key and its parameters. */
export interface FormError {
  key: string;
  params?: Record<string, string>;
}

export type Parsed = { ok: true; name: string; config: Record<string, unknown> } | { ok: false; error: FormError };

function optionalObject(text: string, labelKey: string): { ok: true; value?: Record<string, unknown> } | { ok: false; error: FormError } {
  if (!text.trim()) return { ok: true };
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { ok: false, error: { key: 'mcpConfig.jsonParseFailed', params: { labelKey } } };
  }
  if (!isPlainObject(v)) return { ok: false, error: { key: 'mcpConfig.mustBeObject', params: { labelKey } } };
  return { ok: true, value: v };
}

export function configFromForm(form: McpForm): Parsed {
  if (!form.name.trim()) return { ok: false, error: { key: 'settings.mcp.errorNameRequired' } };
  if (form.transport === 'stdio') {
    if (!form.command.trim()) return { ok: false, error: { key: 'mcpConfig.commandRequired' } };
    const env = optionalObject(form.env, 'mcpConfig.envLabel');
    if (!env.ok) return env;
    const args = form.args.trim() ? form.args.trim().split(/\s+/) : [];
    const config: Record<string, unknown> = { type: 'stdio', command: form.command.trim(), args };
    if (env.value) config.env = env.value;
    return { ok: true, name: form.name, config };
  }
  if (!form.url.trim()) return { ok: false, error: { key: 'mcpConfig.urlRequired' } };
  const headers = optionalObject(form.headers, 'mcpConfig.headersLabel');
  if (!headers.ok) return headers;
  const config: Record<string, unknown> = { type: form.transport, url: form.url.trim() };
  if (headers.value) config.headers = headers.value;
  return { ok: true, name: form.name, config };
}

/** A pasted single server, bare or under "mcpServers"; in edit mode the edited name wins. */
export function configFromJson(text: string, editName: string | null): Parsed {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { ok: false, error: { key: 'mcpConfig.jsonParseFailedPlain' } };
  }
  if (!isPlainObject(v)) return { ok: false, error: { key: 'mcpConfig.configMustBeObject' } };
  const servers = isPlainObject(v.mcpServers) ? v.mcpServers : v;
  const keys = Object.keys(servers);
  const key = keys[0];
  if (keys.length !== 1 || key === undefined) return { ok: false, error: { key: 'mcpConfig.exactlyOneServer' } };
  const def = servers[key];
  if (!isPlainObject(def)) return { ok: false, error: { key: 'mcpConfig.serverMustBeObject' } };
  return { ok: true, name: editName ?? key, config: def };
}
