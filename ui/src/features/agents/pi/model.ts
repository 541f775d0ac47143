// Records of the Pi settings page as the backend answers them, and the page's pure rules:
// the order of the package list, the filter editor's modes and what they save as, the
// feature cards' labels and the npm update hint.

export type PiScope = 'user' | 'project';

export interface PiFilters {
  autoload: boolean | null;
  extensions: string[] | null;
  skills: string[] | null;
  prompts: string[] | null;
  themes: string[] | null;
}

export const RESOURCE_KINDS = ['extensions', 'skills', 'prompts', 'themes'] as const;
export type ResourceKind = (typeof RESOURCE_KINDS)[number];

export interface PiPackage {
  identity: string;
  source: string;
  sourceKind: 'npm' | 'git' | 'local';
  scope: PiScope;
  requestedVersion: string | null;
  resolvedVersion: string | null;
  resolvedPath: string | null;
  installed: boolean;
  pinned: boolean;
  enabled: boolean;
  resources: Record<ResourceKind, string[]>;
  filters: PiFilters;
  supportedFeatureId: string | null;
  compatibility: 'supported' | 'incompatible' | 'unknown';
}

export interface PiUpdateInfo {
  identity: string;
  manifestVersion: string;
  npmLatest: string | null;
  error: string | null;
}

export interface PiPageStatus {
  installed: boolean;
  version: string | null;
  resolvedPath: string | null;
  configDir: string;
  settingsPath: string;
  rpcModeAvailable: boolean;
  bridge: { managed: boolean; protocolVersion: number; bridgeVersion: string; permissionsSupported: boolean; askUserQuestionSupported: boolean };
}

export type PiFeatureState = 'missing' | 'disabled' | 'planned' | 'candidate' | 'incompatible' | 'installed';

export interface PiFeatureStatus {
  featureId: string;
  packageIdentity: string;
  installSource: string;
  installVersion: string;
  compatibleVersionRange: string;
  adapterVersion: number;
  settingsCategory: string;
  availability: string;
  state: PiFeatureState;
  scope: PiScope | null;
  installedVersion: string | null;
}

/** User scope first, then project; within a scope by identity in locale order. */
export function sortPackages(list: PiPackage[]): PiPackage[] {
  return [...list].sort((a, b) => (a.scope === b.scope ? a.identity.localeCompare(b.identity) : a.scope === 'user' ? -1 : 1));
}

export type PackageState = 'enabled' | 'disabled' | 'missing';
export function packageState(p: PiPackage): PackageState {
  if (!p.installed) return 'missing';
  return p.enabled ? 'enabled' : 'disabled';
}

export type FilterMode = 'all' | 'none' | 'custom';
export interface FilterDraft {
  autoload: boolean;
  modes: Record<ResourceKind, FilterMode>;
  rules: Record<ResourceKind, string>;
}

/** The editor's starting point for a package's filters. */
export function draftFromFilters(f: PiFilters): FilterDraft {
  const autoload = f.autoload !== false;
  const modes = {} as Record<ResourceKind, FilterMode>;
  const rules = {} as Record<ResourceKind, string>;
  for (const kind of RESOURCE_KINDS) {
    const list = f[kind];
    if (list === null) {
      modes[kind] = autoload ? 'all' : 'none';
      rules[kind] = '';
    } else if (list.length === 0) {
      modes[kind] = 'none';
      rules[kind] = '';
    } else {
      modes[kind] = 'custom';
      rules[kind] = list.join('\n');
    }
  }
  return { autoload, modes, rules };
}

/** Turning autoload off leaves no kind on "all": those become "none". */
export function withAutoload(d: FilterDraft, autoload: boolean): FilterDraft {
  if (autoload) return { ...d, autoload };
  const modes = { ...d.modes };
  for (const kind of RESOURCE_KINDS) if (modes[kind] === 'all') modes[kind] = 'none';
  return { ...d, autoload, modes };
}

/** What the editor saves: "all" as null, "none" as [], custom rules one per line. */
export function filtersFromDraft(d: FilterDraft): PiFilters {
  const out: PiFilters = { autoload: d.autoload ? null : false, extensions: null, skills: null, prompts: null, themes: null };
  for (const kind of RESOURCE_KINDS) {
    const mode = d.modes[kind];
    out[kind] =
      mode === 'all'
        ? null
        : mode === 'none'
          ? []
          : d.rules[kind]
              .split(/\r?\n/)
              .map((l) => l.trim())
              .filter((l) => l !== '');
  }
  return out;
}

export const FEATURE_LABEL_KEYS: Record<string, string> = {
  mcp: 'pi.feature.mcp',
  subagents: 'pi.feature.subagents',
  hooks: 'pi.feature.hooks',
  'enhanced-memory': 'pi.feature.enhancedMemory',
};

/** The npm hint of a card: none when the lookup failed or gave no version. */
export function updateHint(card: { packageIdentity: string; installVersion: string }, rows: PiUpdateInfo[]): { kind: 'newer'; version: string } | { kind: 'latest' } | null {
  const row = rows.find((r) => r.identity === card.packageIdentity);
  if (!row || row.error !== null || !row.npmLatest) return null;
  return row.npmLatest !== card.installVersion ? { kind: 'newer', version: row.npmLatest } : { kind: 'latest' };
}

export interface PiMemoryConfig {
  memoryMode: string;
  memoryPolicyStyle: string;
  memoryCharLimit: number;
  userCharLimit: number;
  projectCharLimit: number;
  reviewEnabled: boolean;
  reviewTransport: string;
  nudgeInterval: number;
  nudgeToolCalls: number;
  correctionDetection: boolean;
  memoryOverflowStrategy: string;
  flushOnCompact: boolean;
  flushOnShutdown: boolean;
  flushMinTurns: number;
  sessionSearchVariant: string;
}

type Field =
  | { key: keyof PiMemoryConfig; type: 'choice'; options: { value: string; labelKey?: string }[] }
  | { key: keyof PiMemoryConfig; type: 'number'; min: number }
  | { key: keyof PiMemoryConfig; type: 'boolean' };

/** The memory form's fields in their order; a choice's label is its value unless named. */
export const MEMORY_FIELDS: Field[] = [
  { key: 'memoryMode', type: 'choice', options: [{ value: 'policy-only', labelKey: 'pi.memory.mode.policyOnly' }, { value: 'legacy-inject', labelKey: 'pi.memory.mode.legacyInject' }] },
  { key: 'memoryPolicyStyle', type: 'choice', options: [{ value: 'full' }, { value: 'compact' }, { value: 'custom' }, { value: 'none' }] },
  { key: 'memoryCharLimit', type: 'number', min: 1 },
  { key: 'userCharLimit', type: 'number', min: 1 },
  { key: 'projectCharLimit', type: 'number', min: 1 },
  { key: 'reviewEnabled', type: 'boolean' },
  { key: 'reviewTransport', type: 'choice', options: [{ value: 'direct' }, { value: 'subprocess' }] },
  { key: 'nudgeInterval', type: 'number', min: 0 },
  { key: 'nudgeToolCalls', type: 'number', min: 0 },
  { key: 'correctionDetection', type: 'boolean' },
  { key: 'memoryOverflowStrategy', type: 'choice', options: [{ value: 'auto-consolidate' }, { value: 'fifo-evict' }, { value: 'reject' }] },
  { key: 'flushOnCompact', type: 'boolean' },
  { key: 'flushOnShutdown', type: 'boolean' },
  { key: 'flushMinTurns', type: 'number', min: 0 },
  { key: 'sessionSearchVariant', type: 'choice', options: [{ value: 'legacy', labelKey: 'pi.memory.search.legacy' }, { value: 'anchors', labelKey: 'pi.memory.search.anchors' }] },
];

/** The gate of a Pi feature view: null when its content may show, else the notice key. */
export function featureGate(status: PiPageStatus, feature: PiFeatureStatus | undefined): string | null {
  if (!status.installed) return 'pi.gate.cliMissing';
  if (!feature) return 'pi.gate.missing';
  switch (feature.state) {
    case 'installed':
      return null;
    case 'incompatible':
      return 'pi.gate.incompatible';
    case 'disabled':
      return 'pi.gate.disabled';
    case 'planned':
    case 'candidate':
      return 'pi.gate.pending';
    default:
      return 'pi.gate.missing';
  }
}
