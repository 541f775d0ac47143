// The gate every Pi feature view of the settings pages sits behind: the view's content shows
// only while the Pi CLI and the feature's tested package are installed; otherwise one line
// says what is missing and links to the package's card on the Pi page.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../../../services/store';
import { errorText } from '../../../services/api';
import { toast } from '../../../services/toasts';
import { writePiDeepLink } from '../../../services/prefs';
import { useT } from '../../../i18n/useT';
import { piApi } from './api';
import { featureGate, type PiFeatureStatus, type PiPageStatus } from './model';
import { useActiveWorkspaceId } from './PiPage';

export interface PiGateState {
  status: PiPageStatus;
  feature: PiFeatureStatus | undefined;
  /** null while the content may show, else the notice's text key. */
  notice: string | null;
}

/**
 * Loads the CLI status and the feature's state while the Pi beta is on; null until loaded
 * (and whenever the beta is off). `failedKey` names the toast of a failed load.
 */
export function usePiFeatureGate(featureId: string, workspaceId: number | null, failedKey: string): PiGateState | null {
  const t = useT();
  const beta = useApp((s) => s.piBeta);
  const [gate, setGate] = useState<PiGateState | null>(null);
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const [status, features] = await Promise.all([piApi.pageStatus(), piApi.supportedFeatures(workspaceId)]);
      if (!live.current) return;
      const feature = features.find((f) => f.featureId === featureId);
      setGate({ status, feature, notice: featureGate(status, feature) });
    } catch (e) {
      if (live.current) toast.error(t(failedKey, { e: errorText(e) }));
    }
  }, [t, featureId, workspaceId, failedKey]);

  useEffect(() => {
    live.current = true;
    if (beta) void load();
    return () => {
      live.current = false;
    };
  }, [beta, load]);

  return beta ? gate : null;
}

/** The closed gate's line: what is missing, and the way to the feature's package card. */
export function PiGateNotice({ gate, featureId, returnTo, testId }: { gate: PiGateState; featureId: string; returnTo: string; testId: string }): ReactNode {
  const t = useT();
  const openSettings = useApp((s) => s.openSettings);
  if (gate.notice === null) return null;
  return (
    <p data-testid={testId}>
      {t(gate.notice, { identity: gate.feature?.packageIdentity ?? featureId })}{' '}
      <button
        className="link"
        data-testid="pi-go-packages"
        onClick={() => {
          writePiDeepLink({ section: 'supported', featureId, returnTo });
          openSettings('dependenciesPi');
        }}
      >
        {t('pi.gate.goPackages')}
      </button>
    </p>
  );
}

/**
 * The Pi part of a settings page whose Pi content has yet to arrive: its heading and the
 * gate, and nothing behind the gate. Nothing while the Pi beta is off.
 */
export function PiGatedSection({ featureId, returnTo, titleKey, children }: { featureId: string; returnTo: string; titleKey: string; children?: ReactNode }): ReactNode {
  const t = useT();
  const gate = usePiFeatureGate(featureId, useActiveWorkspaceId(), 'pi.gate.loadFailed');
  if (!gate) return null;
  return (
    <div className="set-box" data-testid={`pi-section-${featureId}`} data-gate={gate.notice ?? 'open'}>
      <h2>{t(titleKey)}</h2>
      {gate.notice !== null ? <PiGateNotice gate={gate} featureId={featureId} returnTo={returnTo} testId={`pi-gate-${featureId}`} /> : children}
    </div>
  );
}
