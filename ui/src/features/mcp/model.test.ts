import { describe, expect, it } from 'vitest';
import { canToggle, configFromForm, configFromJson, EMPTY_FORM, filterEntries, formFromEntry, jsonFromEntry, mcpFamilies, workspaceScopeOffered, type McpServerEntry } from './model';

const entry = (over: Partial<McpServerEntry>): McpServerEntry => ({ id: 'user|a', name: 'a', scope: 'user', transport: 'stdio', summary: '', enabled: true, config: {}, ...over });

describe('the MCP page model', () => {
  it('offers the families the beta switches allow, Pi before dsh', () => {
    expect(mcpFamilies({ hermesBeta: false, piBeta: false }, () => false)).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder']);
    expect(mcpFamilies({ hermesBeta: true, piBeta: true }, () => true)).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh']);
  });

  it('needs a workspace to switch only for Claude Code, and offers the workspace scope only where it exists', () => {
    expect(canToggle('claude', false)).toBe(false);
    for (const f of ['codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi'] as const) expect(canToggle(f, false)).toBe(true);
    expect(workspaceScopeOffered('kimi', true)).toBe(true);
    for (const f of ['codex', 'opencode', 'hermes'] as const) expect(workspaceScopeOffered(f, true)).toBe(false);
    expect(workspaceScopeOffered('claude', false)).toBe(false);
  });

  it('filters by trimmed, lower-cased name or summary', () => {
    const list = [entry({ id: 'user|Git', name: 'Git', summary: 'npx git' }), entry({ id: 'user|b', name: 'b', summary: 'https://X.dev' })];
    expect(filterEntries(list, '  ')).toHaveLength(2);
    expect(filterEntries(list, ' GIT ').map((e) => e.name)).toEqual(['Git']);
    expect(filterEntries(list, 'x.dev').map((e) => e.name)).toEqual(['b']);
  });

  it('builds the definition from the form', () => {
    expect(configFromForm({ ...EMPTY_FORM, name: ' ' })).toEqual({ ok: false, error: { key: 'settings.mcp.errorNameRequired' } });
    expect(configFromForm({ ...EMPTY_FORM, name: 'a', command: ' npx ', args: ' -y \t  pkg  ' })).toEqual({ ok: true, name: 'a', config: { type: 'stdio', command: 'npx', args: ['-y', 'pkg'] } });
    expect(configFromForm({ ...EMPTY_FORM, name: 'a', command: 'x' })).toMatchObject({ ok: true, config: { args: [] } });
    expect(configFromForm({ ...EMPTY_FORM, name: 'a', command: 'x', env: '[1]' })).toEqual({ ok: false, error: { key: 'mcpConfig.mustBeObject', params: { labelKey: 'mcpConfig.envLabel' } } });
    expect(configFromForm({ ...EMPTY_FORM, name: 'a', command: 'x', env: '{' })).toMatchObject({ ok: false, error: { key: 'mcpConfig.jsonParseFailed' } });
    expect(configFromForm({ ...EMPTY_FORM, name: 'a', transport: 'sse', url: ' ' })).toEqual({ ok: false, error: { key: 'mcpConfig.urlRequired' } });
    expect(configFromForm({ ...EMPTY_FORM, name: 'a', transport: 'http', url: ' http://h ', headers: '{"A":"1"}' })).toEqual({ ok: true, name: 'a', config: { type: 'http', url: 'http://h', headers: { A: '1' } } });
  });

  it('reads one pasted server, bare or under mcpServers; edit mode keeps the edited name', () => {
    expect(configFromJson('{"mcpServers":{"a":{},"b":{}}}', null)).toEqual({ ok: false, error: { key: 'mcpConfig.exactlyOneServer' } });
    expect(configFromJson('{"mcpServers":{"a":{"type":"stdio"}}}', null)).toEqual({ ok: true, name: 'a', config: { type: 'stdio' } });
    expect(configFromJson('{"other":{"type":"stdio"}}', 'kept')).toMatchObject({ ok: true, name: 'kept' });
    expect(configFromJson('{"a":[]}', null)).toEqual({ ok: false, error: { key: 'mcpConfig.serverMustBeObject' } });
    expect(configFromJson('[]', null)).toEqual({ ok: false, error: { key: 'mcpConfig.configMustBeObject' } });
    expect(configFromJson('nope', null)).toEqual({ ok: false, error: { key: 'mcpConfig.jsonParseFailedPlain' } });
  });

  it('fills the form and the JSON text from an entry', () => {
    const e = entry({ config: { command: 'npx', args: ['-y', 1], env: { K: 'v' } } });
    expect(formFromEntry(e)).toMatchObject({ transport: 'stdio', command: 'npx', args: '-y 1', env: '{\n  "K": "v"\n}' });
    expect(formFromEntry(entry({ config: { type: 'sse', url: 'u' } }))).toMatchObject({ transport: 'sse', url: 'u', headers: '' });
    expect(JSON.parse(jsonFromEntry(e))).toEqual({ a: e.config });
  });
});
