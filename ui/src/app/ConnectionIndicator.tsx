import type { ReactNode } from 'react';
import { useApp } from '../services/store';
import { useT } from '../i18n/useT';

export function ConnectionIndicator(): ReactNode {
  const t = useT();
  const state = useApp((s) => s.connection);
  const label = state === 'open' ? t('shell.connected') : state === 'connecting' ? t('shell.connecting') : t('shell.disconnected');
  return <span className={`conn-dot conn-${state}`} data-testid="connection-status" data-state={state} title={label} aria-label={label} />;
}
