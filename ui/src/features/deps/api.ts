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

export const depsApi = {
  catalog: () => invoke<CatalogEntry[]>('dep_catalog'),
  recheck: (id: string) => invoke<DependencyStatus>('dep_recheck', { id }),
  setProxy: (id: string, proxy: DependencyProxy) => invoke<null>('dep_proxy_set', { id, proxy }),
  setInstallSource: (id: string, source: InstallSource) => invoke<null>('dep_install_source_set', { id, source }),
  install: (id: string) => invoke<null>('dep_install', { id }),
  update: (id: string) => invoke<null>('dep_update', { id }),
};
