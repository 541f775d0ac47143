// The Hermes page's fixed tables and the rules that turn the page status into what the
// cards show. Pure: the page component only calls these.
import { invoke } from '../../../services/api';

export interface HermesComponentStatus {
  id: string;
  installed: boolean;
  detail: string | null;
}
export interface HermesLspServer {
  name: string;
  status: string;
  extensions: string[];
}
export interface HermesStatus {
  installed: boolean;
  version: string | null;
  env_keys: string[];
  components: HermesComponentStatus[];
  lsp_servers: HermesLspServer[];
  web_backend: string | null;
  terminal_backend: string | null;
  cli_toolsets: string[] | null;
  disabled_toolsets: string[];
  delegation: unknown;
  gateway: { running: boolean; service_installed: boolean; raw: string };
  os: string;
}
export interface InstallProgress {
  phase: string;
  line?: string;
  percent?: number;
  error?: string;
}

/** The thirteen Hermes commands with their argument keys. */
export const hermesApi = {
  pageStatus: () => invoke<HermesStatus>('hermes_page_status'),
  componentInstall: (component: string) => invoke<null>('hermes_component_install', { component }),
  lspInstall: (server: string) => invoke<null>('hermes_lsp_install', { server }),
  toolsetGet: () => invoke<{ cli_toolsets: unknown; disabled_toolsets: unknown }>('hermes_toolset_get'),
  toolsetSetCli: (toolsets: string[]) => invoke<null>('hermes_toolset_set_cli', { toolsets }),
  toolsetSetDisabled: (disabled: string[]) => invoke<null>('hermes_toolset_set_disabled', { disabled }),
  envSet: (key: string, value: string) => invoke<null>('hermes_env_set', { key, value }),
  envUnset: (key: string) => invoke<null>('hermes_env_unset', { key }),
  gatewayAction: (action: string) => invoke<string>('hermes_gateway_action', { action }),
  delegationGet: () => invoke<unknown>('hermes_delegation_get'),
  delegationSet: (patch: Record<string, unknown>) => invoke<null>('hermes_delegation_set', { patch }),
  configGet: (key: string) => invoke<unknown>('hermes_config_get', { key }),
  configSet: (key: string, value: unknown) => invoke<null>('hermes_config_set', { key, value }),
};

export const COMPONENT_ORDER = ['browser', 'node', 'ripgrep', 'ffmpeg', 'computer_use', 'lsp'];

/** A credential variable with its label key (none: the name is the label). */
export interface KeyVar {
  name: string;
  label?: string;
  link?: string;
}
export interface Toolset {
  id: string;
  title: string;
  vars: KeyVar[];
  component?: string;
}
export const TOOLSETS: Toolset[] = [
  { id: 'web', title: 'hermes.tool.web', vars: [] },
  { id: 'browser', title: 'hermes.tool.browser', vars: [], component: 'browser' },
  { id: 'vision', title: 'hermes.tool.vision', vars: [] },
  {
    id: 'image_gen',
    title: 'hermes.tool.imageGen',
    vars: [
      { name: 'FAL_KEY', label: 'hermes.tool.key.fal', link: 'https://fal.ai/dashboard/keys' },
      { name: 'KREA_API_KEY', label: 'hermes.tool.key.krea', link: 'https://www.krea.ai/settings/api-tokens' },
    ],
  },
  { id: 'tts', title: 'hermes.tool.tts', vars: [{ name: 'ELEVENLABS_API_KEY', label: 'hermes.tool.key.elevenlabs', link: 'https://elevenlabs.io/app/settings/api-keys' }] },
  { id: 'x_search', title: 'hermes.tool.xSearch', vars: [{ name: 'XAI_API_KEY', label: 'hermes.tool.key.xai', link: 'https://console.x.ai' }] },
  {
    id: 'homeassistant',
    title: 'hermes.tool.ha',
    vars: [
      { name: 'HASS_TOKEN', label: 'hermes.tool.key.hassToken' },
      { name: 'HASS_URL', label: 'hermes.tool.key.hassUrl' },
    ],
  },
  { id: 'terminal', title: 'hermes.tool.terminal', vars: [] },
];

export const WEB_BACKENDS: { id: string; vars: KeyVar[] }[] = [
  { id: 'ddgs', vars: [] },
  { id: 'firecrawl', vars: [{ name: 'FIRECRAWL_API_KEY', label: 'hermes.tool.key.firecrawl', link: 'https://www.firecrawl.dev/app/api-keys' }] },
  { id: 'searxng', vars: [{ name: 'SEARXNG_URL', label: 'hermes.tool.key.searxng' }] },
  { id: 'brave-free', vars: [{ name: 'BRAVE_SEARCH_API_KEY', label: 'hermes.tool.key.brave', link: 'https://brave.com/search/api/' }] },
  { id: 'tavily', vars: [{ name: 'TAVILY_API_KEY', label: 'hermes.tool.key.tavily', link: 'https://app.tavily.com' }] },
  { id: 'exa', vars: [{ name: 'EXA_API_KEY', label: 'hermes.tool.key.exa', link: 'https://dashboard.exa.ai/api-keys' }] },
  { id: 'parallel', vars: [{ name: 'PARALLEL_API_KEY', label: 'hermes.tool.key.parallel', link: 'https://platform.parallel.ai' }] },
  { id: 'xai', vars: [{ name: 'XAI_API_KEY', label: 'hermes.tool.key.xai', link: 'https://console.x.ai' }] },
];
export const TERMINAL_BACKENDS: { id: string; vars: KeyVar[] }[] = [
  { id: 'local', vars: [] },
  { id: 'docker', vars: [] },
  {
    id: 'ssh',
    vars: [
      { name: 'TERMINAL_SSH_HOST', label: 'hermes.tool.key.sshHost' },
      { name: 'TERMINAL_SSH_USER', label: 'hermes.tool.key.sshUser' },
    ],
  },
  { id: 'modal', vars: [{ name: 'MODAL_TOKEN_ID', label: 'hermes.tool.key.modal', link: 'https://modal.com/settings/tokens' }] },
  { id: 'daytona', vars: [{ name: 'DAYTONA_API_KEY', label: 'hermes.tool.key.daytona', link: 'https://app.daytona.io/dashboard/keys' }] },
  { id: 'vercel_sandbox', vars: [{ name: 'VERCEL_TOKEN', label: 'hermes.tool.key.vercel', link: 'https://vercel.com/account/tokens' }] },
  { id: 'singularity', vars: [] },
];

export interface Platform {
  id: string;
  name: string;
  vars: KeyVar[];
}
const allowed = (name: string): KeyVar => ({ name, label: 'hermes.gw.field.allowedUsers' });
export const PLATFORMS: Platform[] = [
  { id: 'telegram', name: 'Telegram', vars: [{ name: 'TELEGRAM_BOT_TOKEN', label: 'hermes.gw.field.telegramToken' }, allowed('TELEGRAM_ALLOWED_USERS')] },
  { id: 'discord', name: 'Discord', vars: [{ name: 'DISCORD_BOT_TOKEN', label: 'hermes.gw.field.discordToken' }, allowed('DISCORD_ALLOWED_USERS')] },
  {
    id: 'slack',
    name: 'Slack',
    vars: [{ name: 'SLACK_BOT_TOKEN', label: 'hermes.gw.field.slackBotToken' }, { name: 'SLACK_APP_TOKEN', label: 'hermes.gw.field.slackAppToken' }, allowed('SLACK_ALLOWED_USERS')],
  },
  {
    id: 'feishu',
    name: '飞书',
    vars: [{ name: 'FEISHU_APP_ID', label: 'hermes.gw.field.feishuAppId' }, { name: 'FEISHU_APP_SECRET', label: 'hermes.gw.field.feishuAppSecret' }, allowed('FEISHU_ALLOWED_USERS')],
  },
  {
    id: 'dingtalk',
    name: '钉钉',
    vars: [
      { name: 'DINGTALK_CLIENT_ID', label: 'hermes.gw.field.dingtalkClientId' },
      { name: 'DINGTALK_CLIENT_SECRET', label: 'hermes.gw.field.dingtalkClientSecret' },
      allowed('DINGTALK_ALLOWED_USERS'),
    ],
  },
  {
    id: 'wecom',
    name: '企业微信',
    vars: [{ name: 'WECOM_BOT_ID', label: 'hermes.gw.field.wecomBotId' }, { name: 'WECOM_SECRET', label: 'hermes.gw.field.wecomSecret' }, allowed('WECOM_ALLOWED_USERS')],
  },
  {
    id: 'weixin',
    name: '微信',
    vars: [{ name: 'WEIXIN_ACCOUNT_ID', label: 'hermes.gw.field.weixinAccountId' }, { name: 'WEIXIN_TOKEN', label: 'hermes.gw.field.weixinToken' }, allowed('WEIXIN_ALLOWED_USERS')],
  },
  {
    id: 'qq',
    name: 'QQ Bot',
    vars: [{ name: 'QQ_APP_ID', label: 'hermes.gw.field.qqAppId' }, { name: 'QQ_CLIENT_SECRET', label: 'hermes.gw.field.qqClientSecret' }, allowed('QQ_ALLOWED_USERS')],
  },
];

export const API_MODES = ['', 'chat_completions', 'codex_responses', 'anthropic_messages'];

export type ToolState = 'ready' | 'needKey' | 'needComponent' | 'notConfigured';

export function webBackend(s: HermesStatus): string {
  return s.web_backend ?? 'ddgs';
}
export function terminalBackend(s: HermesStatus): string {
  return s.terminal_backend ?? 'local';
}

/** What a toolset card shows, by the page's rules in order. */
export function toolsetState(tool: Toolset, s: HermesStatus): ToolState {
  const has = (name: string) => s.env_keys.includes(name);
  if (tool.component && !s.components.find((c) => c.id === tool.component)?.installed) return 'needComponent';
  if (tool.id === 'web') {
    const vars = WEB_BACKENDS.find((b) => b.id === webBackend(s))?.vars ?? [];
    return vars.some((v) => !has(v.name)) ? 'needKey' : 'ready';
  }
  if (tool.id === 'terminal') {
    const backend = terminalBackend(s);
    const vars = TERMINAL_BACKENDS.find((b) => b.id === backend)?.vars ?? [];
    return backend === 'local' || vars.every((v) => has(v.name)) ? 'ready' : 'notConfigured';
  }
  if (tool.vars.length > 0 && !tool.vars.some((v) => has(v.name))) return 'needKey';
  if (tool.id === 'homeassistant' && !has('HASS_TOKEN')) return 'notConfigured';
  return 'ready';
}

/** The disabled list after switching one toolset, sorted. */
export function toggledDisabled(disabled: string[], id: string, on: boolean): string[] {
  const next = new Set(disabled);
  if (on) next.delete(id);
  else next.add(id);
  return [...next].sort();
}

export function keyPlaceholder(name: string): string {
  const n = name.toUpperCase();
  if (n.includes('URL')) return 'hermes.tool.keyPlaceholderUrl';
  if (n.includes('ALLOWED')) return 'hermes.tool.keyPlaceholderAllowed';
  if (n.includes('TOKEN') || n.includes('SECRET')) return 'hermes.tool.keyPlaceholderToken';
  if (n.includes('API_KEY')) return 'hermes.tool.keyPlaceholder';
  if (n.includes('HOST')) return 'hermes.tool.keyPlaceholderHost';
  if (n.includes('USER')) return 'hermes.tool.keyPlaceholderUser';
  return 'hermes.tool.keyPlaceholder';
}

export interface DelegationForm {
  maxSpawnDepth: number;
  orchestrator: boolean;
  maxConcurrent: number;
  childTimeout: number;
  model: string;
  provider: string;
  baseUrl: string;
  apiKey: string;
  apiMode: string;
}

export function delegationForm(d: unknown): DelegationForm {
  const o = d && typeof d === 'object' && !Array.isArray(d) ? (d as Record<string, unknown>) : {};
  const num = (v: unknown, dflt: number) => (typeof v === 'number' ? v : dflt);
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    maxSpawnDepth: num(o.max_spawn_depth, 1),
    orchestrator: o.orchestrator_enabled !== false,
    maxConcurrent: num(o.max_concurrent_children, 3),
    childTimeout: num(o.child_timeout_seconds, 0),
    model: str(o.model),
    provider: str(o.provider),
    baseUrl: str(o.base_url),
    apiKey: str(o.api_key),
    apiMode: str(o.api_mode),
  };
}

export function delegationPatch(f: DelegationForm): Record<string, unknown> {
  const text = (v: string) => (v.trim() === '' ? null : v.trim());
  const floor = (v: number, min: number) => Math.max(min, Math.floor(Number.isFinite(v) ? v : min));
  return {
    max_spawn_depth: floor(f.maxSpawnDepth, 1),
    orchestrator_enabled: f.orchestrator,
    max_concurrent_children: floor(f.maxConcurrent, 1),
    child_timeout_seconds: floor(f.childTimeout, 0),
    model: text(f.model),
    provider: text(f.provider),
    base_url: text(f.baseUrl),
    api_key: text(f.apiKey),
    api_mode: f.apiMode === '' ? null : f.apiMode,
  };
}

/** One install log line as the page shows it. */
export function logLine(p: InstallProgress, t: (key: string, params?: Record<string, string | number>) => string): string {
  if (p.phase === 'failed') return t('settings.deps.logFailed', { error: p.error ?? '' });
  if (p.line !== undefined) return p.line;
  if (p.phase === 'downloading') return p.percent !== undefined ? t('settings.deps.logDownloading', { percent: p.percent }) : t('settings.deps.logDownloadingPending');
  if (p.phase === 'extracting') return t('settings.deps.logExtracting');
  if (p.phase === 'running') return t('settings.deps.logRunning');
  return `[${p.phase}]`;
}
