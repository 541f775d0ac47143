import { describe, expect, it } from 'vitest';
import { TOOLSETS, delegationForm, delegationPatch, keyPlaceholder, logLine, toggledDisabled, toolsetState, type HermesStatus } from './model';

const base: HermesStatus = {
  installed: true,
  version: '0.9.2',
  env_keys: [],
  components: [{ id: 'browser', installed: false, detail: null }],
  lsp_servers: [],
  web_backend: null,
  terminal_backend: null,
  cli_toolsets: null,
  disabled_toolsets: [],
  delegation: null,
  gateway: { running: false, service_installed: false, raw: '' },
  os: 'linux',
};
const tool = (id: string) => TOOLSETS.find((t) => t.id === id)!;

describe('toolset state', () => {
  const cases: [string, string, Partial<HermesStatus>, string][] = [
    ['web on the free backend', 'web', {}, 'ready'],
    ['web on tavily without its key', 'web', { web_backend: 'tavily' }, 'needKey'],
    ['web on tavily with its key', 'web', { web_backend: 'tavily', env_keys: ['TAVILY_API_KEY'] }, 'ready'],
    ['browser without the component', 'browser', {}, 'needComponent'],
    ['browser with it', 'browser', { components: [{ id: 'browser', installed: true, detail: null }] }, 'ready'],
    ['terminal local', 'terminal', {}, 'ready'],
    ['terminal ssh half set', 'terminal', { terminal_backend: 'ssh', env_keys: ['TERMINAL_SSH_HOST'] }, 'notConfigured'],
    ['terminal ssh set', 'terminal', { terminal_backend: 'ssh', env_keys: ['TERMINAL_SSH_HOST', 'TERMINAL_SSH_USER'] }, 'ready'],
    ['image generation with one of two keys', 'image_gen', { env_keys: ['KREA_API_KEY'] }, 'ready'],
    ['tts without key', 'tts', {}, 'needKey'],
    ['home assistant with only the address', 'homeassistant', { env_keys: ['HASS_URL'] }, 'notConfigured'],
    ['home assistant with its token', 'homeassistant', { env_keys: ['HASS_TOKEN'] }, 'ready'],
    ['vision', 'vision', {}, 'ready'],
  ];
  it.each(cases)('%s', (_name, id, patch, state) => {
    expect(toolsetState(tool(id), { ...base, ...patch })).toBe(state);
  });
});

describe('fields and patches', () => {
  it('chooses placeholders by the name, in order', () => {
    expect(keyPlaceholder('SEARXNG_URL')).toBe('hermes.tool.keyPlaceholderUrl');
    expect(keyPlaceholder('SLACK_ALLOWED_USERS')).toBe('hermes.tool.keyPlaceholderAllowed');
    expect(keyPlaceholder('FEISHU_APP_SECRET')).toBe('hermes.tool.keyPlaceholderToken');
    expect(keyPlaceholder('XAI_API_KEY')).toBe('hermes.tool.keyPlaceholder');
    expect(keyPlaceholder('TERMINAL_SSH_HOST')).toBe('hermes.tool.keyPlaceholderHost');
    expect(keyPlaceholder('TERMINAL_SSH_USER')).toBe('hermes.tool.keyPlaceholderUser');
    expect(keyPlaceholder('FAL_KEY')).toBe('hermes.tool.keyPlaceholder');
  });
  it('switches a toolset into a sorted list', () => {
    expect(toggledDisabled(['web'], 'tts', false)).toEqual(['tts', 'web']);
    expect(toggledDisabled(['tts', 'web'], 'tts', true)).toEqual(['web']);
  });
  it('reads and writes the delegation form', () => {
    const f = delegationForm({ max_spawn_depth: 3, orchestrator_enabled: false, model: 'm', api_key: 5 });
    expect(f).toMatchObject({ maxSpawnDepth: 3, orchestrator: false, maxConcurrent: 3, childTimeout: 0, model: 'm', apiKey: '' });
    expect(delegationForm(['x']).orchestrator).toBe(true);
    expect(delegationPatch({ ...f, maxSpawnDepth: 0, maxConcurrent: 2.7, childTimeout: -4, model: '  ', apiKey: ' k ', apiMode: '' })).toEqual({
      max_spawn_depth: 1,
      orchestrator_enabled: false,
      max_concurrent_children: 2,
      child_timeout_seconds: 0,
      model: null,
      provider: null,
      base_url: null,
      api_key: 'k',
      api_mode: null,
    });
  });
  it('writes install log lines', () => {
    const t = (k: string, p?: Record<string, string | number>) => `${k}${p ? JSON.stringify(p) : ''}`;
    expect(logLine({ phase: 'running', line: 'abc' }, t)).toBe('abc');
    expect(logLine({ phase: 'failed', error: 'x' }, t)).toBe('settings.deps.logFailed{"error":"x"}');
    expect(logLine({ phase: 'downloading', percent: 5 }, t)).toBe('settings.deps.logDownloading{"percent":5}');
    expect(logLine({ phase: 'downloading' }, t)).toBe('settings.deps.logDownloadingPending');
    expect(logLine({ phase: 'done' }, t)).toBe('[done]');
  });
});
