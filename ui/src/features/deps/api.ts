// The dependency manager's commands, as the dependencies page calls them.
import { invoke } from '../../services/api';

export type ProxyMode = 'system' | 'custom' | 'direct';
export type SourceMode = 'official' | 'githubDirect' | 'githubMirror';
export interface DependencyProxy {
  mode: ProxyMode;
  url: string | null;
}
export interface InstallSource {
  mode: SourceMode;
  mirrorPrefix: string | null;
}
export interface CatalogEntry {
  id: string;
  name: string;
  tier: 'required' | 'optional';
  versionManager: 'python' | 'node' | null;
  installable: boolean;
  /** Not installable, but the system's own installer can be started for it. */
  systemInstall: boolean;
  installHint: string | null;
  proxy: DependencyProxy;
  installSource: InstallSource | null;
}
export interface DependencyStatus extends CatalogEntry {
  installed: boolean;
  version: string | null;
  resolvedPath: string | null;
  source: 'system' | 'app' | 'notFound';
}

export interface RuntimeVersion {
  version: string;
  installed: boolean;
  isDefault: boolean;
  path: string | null;
  sizeBytes: number | null;
}
export interface PnpmLocation {
  path: string;
  dir: string;
  kind: 'corepack' | 'npmGlobal' | 'standalone' | 'unknown';
  autoRemovable: boolean;
  manualHint: string | null;
}
export interface PnpmInspection {
  entries: PnpmLocation[];
  hasStandalone: boolean;
  hasNonStandalone: boolean;
}
export interface PnpmCleanupResult {
  cleaned: string[];
  remaining: PnpmLocation[];
  fullyClean: boolean;
}

export const depsApi = {
  catalog: () => invoke<CatalogEntry[]>('dep_catalog'),
  recheck: (id: string) => invoke<DependencyStatus>('dep_recheck', { id }),
  setProxy: (id: string, proxy: DependencyProxy) => invoke<null>('dep_proxy_set', { id, proxy }),
  setInstallSource: (id: string, source: InstallSource) => invoke<null>('dep_install_source_set', { id, source }),
  install: (id: string) => invoke<null>('dep_install', { id }),
  update: (id: string) => invoke<null>('dep_update', { id }),
  versionsInstalled: (id: string) => invoke<RuntimeVersion[]>('dep_versions_installed', { id }),
  versionsRemote: (id: string) => invoke<RuntimeVersion[]>('dep_versions_remote', { id }),
  versionInstall: (id: string, version: string, setDefault: boolean) => invoke<null>('dep_version_install', { id, version, setDefault }),
  versionUninstall: (id: string, version: string) => invoke<null>('dep_version_uninstall', { id, version }),
  pnpmInspect: () => invoke<PnpmInspection>('dep_pnpm_inspect'),
  pnpmCleanup: () => invoke<PnpmCleanupResult>('dep_pnpm_cleanup'),
};
