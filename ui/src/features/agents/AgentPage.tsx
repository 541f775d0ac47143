// The frame every agent's settings page shares, so the pages differ only in their sections: the
// page box that the settings window and the tests find by its category, the title with the
// CLI's version once it is known, the line shown until the first read answers, and the card
// that leads to the dependencies page while the CLI is missing. Class names and test ids keep
// the family's prefix, as the pages' own styles and the browser tests expect.
import { useCallback, useEffect, useState, type ReactNode, type RefObject } from 'react';
import { useApp } from '../../services/store';
import { errorText } from '../../services/api';
import { toast } from '../../services/toasts';
import { useT } from '../../i18n/useT';

export type AgentFamily = 'pi' | 'hermes' | 'dsh';

const CATEGORY: Record<AgentFamily, string> = {
  pi: 'dependenciesPi',
  hermes: 'dependenciesHermes',
  dsh: 'dependenciesDsh',
};

export interface AgentPageProps {
  family: AgentFamily;
  title: string;
  /** Only a page that finished loading names its title for the tests. */
  titleTestId?: string;
  /** Drawn after the title as given (the family decides the " v" prefix); none when null. */
  version?: string | null;
  /** Extra attributes of the page box, such as the open tab. */
  data?: Record<`data-${string}`, string>;
  children?: ReactNode;
}

export function AgentPage({ family, title, titleTestId, version, data, children }: AgentPageProps): ReactNode {
  return (
    <div className={`settings-page ${family}-page`} data-testid={`settings-page-${CATEGORY[family]}`} {...data}>
      <h1 data-testid={titleTestId}>
        {title}
        {version != null ? <span className={`${family}-version`}>{version}</span> : null}
      </h1>
      {children}
    </div>
  );
}

export interface AgentTabsProps<T extends string> {
  family: AgentFamily;
  /** The tabs in order; each one's label is the family's `<family>.tab.<id>` text. */
  tabs: readonly T[];
  tab: T;
  onTab: (id: T) => void;
}

/** The row of tabs under the title that switches the page between its sections. */
export function AgentTabs<T extends string>({ family, tabs, tab, onTab }: AgentTabsProps<T>): ReactNode {
  const t = useT();
  return (
    <div className={`${family}-tabs`} role="tablist">
      {tabs.map((id) => (
        <button key={id} role="tab" aria-selected={tab === id} className={`${family}-tab${tab === id ? ' on' : ''}`} data-testid={`${family}-tab-${id}`} onClick={() => onTab(id)}>
          {t(`${family}.tab.${id}`)}
        </button>
      ))}
    </div>
  );
}

export interface AgentPageLoadingProps {
  family: AgentFamily;
  /** The failure of the first read, once there is one. */
  failure: ReactNode | null;
  loadingText: string;
  failureClass?: string;
}

/** What the page shows until its first read answers. */
export function AgentPageLoading({ family, failure, loadingText, failureClass = 'field-error' }: AgentPageLoadingProps): ReactNode {
  if (failure === null) return <p className="set-desc">{loadingText}</p>;
  return (
    <p className={failureClass} data-testid={`${family}-load-failed`}>
      {failure}
    </p>
  );
}

export interface AgentCliMissingProps {
  className: string;
  testId: string;
  /** A titled card states its text as a description under the title. */
  title?: string;
  text: string;
  goText: string;
  goTestId?: string;
}

/** In place of what needs the CLI while it cannot be found: the way to install it. */
export function AgentCliMissing({ className, testId, title, text, goText, goTestId }: AgentCliMissingProps): ReactNode {
  const openSettings = useApp((s) => s.openSettings);
  return (
    <div className={className} data-testid={testId}>
      {title !== undefined ? <h2>{title}</h2> : null}
      <p className={title !== undefined ? 'set-desc' : undefined}>{text}</p>
      <button className="btn" data-testid={goTestId} onClick={() => openSettings('dependencies')}>
        {goText}
      </button>
    </div>
  );
}

/**
 * Reads the page when it opens and again whenever `load` changes. `live` is false once the page
 * is gone, so an answer that arrives later is dropped instead of set on an unmounted page.
 */
export function useAgentLoad(live: RefObject<boolean>, load: () => Promise<void>, enabled = true): void {
  useEffect(() => {
    live.current = true;
    if (enabled) void load();
    return () => {
      live.current = false;
    };
  }, [enabled, live, load]);
}

/**
 * One action at a time on a page: `busy` names the running one so every other action button
 * waits for it; a success reads the page again, a failure is a toast with `failedKey`'s text.
 */
export function useAgentAction<B>(
  live: RefObject<boolean>,
  load: () => Promise<void>,
  failedKey: string,
): { busy: B | null; run: (b: B, call: () => Promise<unknown>) => Promise<boolean> } {
  const t = useT();
  const [busy, setBusy] = useState<B | null>(null);
  const run = useCallback(
    async (b: B, call: () => Promise<unknown>): Promise<boolean> => {
      setBusy(b);
      try {
        await call();
        await load();
        return true;
      } catch (e) {
        toast.error(t(failedKey, { e: errorText(e) }));
        return false;
      } finally {
        if (live.current) setBusy(null);
      }
    },
    [failedKey, live, load, t],
  );
  return { busy, run };
}
