// Codex's parts of its login row on the providers page: the switch of its experimental usage
// reading, which stands in for the usage figures while it is off, and the refresh of the model
// catalogue its CLI keeps.
import { useState, type ReactNode } from 'react';
import { useT } from '../../../i18n/useT';
import { errorText, invoke } from '../../../services/api';
import { toast } from '../../../services/toasts';
import type { LoginPartProps, LoginUsageGateProps } from '../../../services/families';
import type { ModelProvider } from '../../providers/model';

const P = 'settings.providers.';

export function CodexUsageGate({ row, replace, refreshUsage, children }: LoginUsageGateProps): ReactNode {
  const t = useT();
  // The figures come from an unofficial endpoint: they are read only once the user says so.
  if ((row as ModelProvider).codexUsageExperimentalEnabled) return children;
  const enable = async () => {
    try {
      replace(await invoke<ModelProvider>('set_codex_usage_experimental', { enabled: true }));
      toast.info(t(`${P}oauth.usage.codexRiskNote`));
      refreshUsage();
    } catch (e) {
      toast.error(t(`${P}oauth.usage.codexEnableFailed`), errorText(e));
    }
  };
  return (
    <div className="prov-oauth-row">
      <span className="set-desc">{t(`${P}oauth.usage.codexDisabled`)}</span>
      <button className="btn" data-testid="codex-usage-enable" onClick={enable}>{t(`${P}oauth.usage.codexEnable`)}</button>
    </div>
  );
}

export function CodexCatalogRefresh({ replace }: LoginPartProps): ReactNode {
  const t = useT();
  const [refreshing, setRefreshing] = useState(false);
  const refresh = async () => {
    setRefreshing(true);
    try {
      const r = await invoke<{ provider: ModelProvider; added: string[]; removed: string[] }>('refresh_codex_model_catalog');
      replace(r.provider);
      if (r.added.length === 0 && r.removed.length === 0) toast.success(t(`${P}codexCatalog.upToDate`));
      else toast.success(t(`${P}codexCatalog.updated`, { added: r.added.length, removed: r.removed.length }));
    } catch (e) {
      toast.error(t(`${P}codexCatalog.refreshFailed`), errorText(e));
    } finally {
      setRefreshing(false);
    }
  };
  return (
    <button className="btn" data-testid="codex-catalog-refresh" disabled={refreshing} onClick={refresh}>
      {t(refreshing ? `${P}codexCatalog.refreshing` : `${P}codexCatalog.refresh`)}
    </button>
  );
}
