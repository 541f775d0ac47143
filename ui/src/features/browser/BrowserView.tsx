// A browser tab: its toolbar, and the area that its child web view covers. The view is
// made the first time the tab shows, placed over the area whenever it moves, hidden while
// the tab is not shown or something of the page lies over it, and polled for messages.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { ArrowLeft, ArrowRight, RotateCw, X, MousePointerClick, Code2, Globe } from 'lucide-react';
import { invoke, errorText } from '../../services/api';
import { useT } from '../../i18n/useT';
import { closeBrowserTab, findTab, navigateTab, patchTab, pullTab, setSelecting, tabCommand, useBrowserTabs, openBrowserTab, ACTIVE_PREFIX } from './store';
import { tabName } from './model';
import { useFileTabs } from '../../services/fileTabs';
import './browser.css';

export const POLL_MS = 400;
const INJECT_AFTER_MS = [0, 600, 1800];

/** Something of the frame drawn over the panel (a dialog, a menu) that the web view would hide. */
function covered(): boolean {
  return document.querySelector('.modal-backdrop, [data-testid="context-menu"], [role="dialog"]') !== null;
}

function useTab(id: string) {
  return useBrowserTabs((s) => s.tabs.find((x) => x.id === id));
}

/** Injects the page-channel script soon after a load, as a load discards it. */
function injectSoon(id: string): void {
  for (const ms of INJECT_AFTER_MS) setTimeout(() => findTab(id)?.created && void invoke('browser_inject', { tabId: id }).catch(() => undefined), ms);
}

function Surface({ id }: { id: string }): ReactNode {
  const ref = useRef<HTMLDivElement>(null);
  const t = useT();
  const tab = useTab(id);
  const created = tab?.created ?? false;
  const failed = !created && tab?.error;

  // Make the child view the first time the tab shows.
  useEffect(() => {
    const el = ref.current;
    const current = findTab(id);
    if (!el || !current || current.created) return;
    const r = el.getBoundingClientRect();
    let gone = false;
    invoke('plugin:webview|create_webview', {
      windowLabel: 'main',
      options: { label: `browser-${id}`, url: current.url, x: r.left, y: r.top, width: r.width, height: r.height },
    }).then(
      () => {
        if (gone && !findTab(id)) {
          void invoke('browser_close', { tabId: id }).catch(() => undefined);
          return;
        }
        patchTab(id, { created: true, error: null });
        injectSoon(id);
      },
      (e) => patchTab(id, { error: errorText(e) }),
    );
    return () => {
      gone = true;
    };
    // A tab whose view could not be made tries again when its address changes.
  }, [id, created ? '' : tab?.url]); // eslint-disable-line react-hooks/exhaustive-deps

  // Place it over the area, poll it, hide it when the tab goes.
  useEffect(() => {
    if (!created) return;
    const el = ref.current;
    if (!el) return;
    let last = '';
    const place = () => {
      const r = el.getBoundingClientRect();
      const hide = covered() || r.width < 1 || r.height < 1;
      const key = hide ? 'hidden' : `${r.left},${r.top},${r.width},${r.height}`;
      if (key === last) return;
      last = key;
      void invoke('browser_set_visible', { tabId: id, visible: !hide, x: r.left, y: r.top, width: r.width, height: r.height }).catch(() => undefined);
    };
    place();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : null;
    ro?.observe(el);
    window.addEventListener('resize', place);
    let polls = 0;
    const timer = setInterval(() => {
      place();
      polls += 1;
      if (polls % 3 === 0) void invoke('browser_inject', { tabId: id }).catch(() => undefined);
      void pullTab(id);
    }, POLL_MS);
    return () => {
      clearInterval(timer);
      ro?.disconnect();
      window.removeEventListener('resize', place);
      if (findTab(id)) void invoke('browser_set_visible', { tabId: id, visible: false, x: 0, y: 0, width: 0, height: 0 }).catch(() => undefined);
    };
  }, [id, created]);

  return (
    <div ref={ref} className="browser-surface" data-testid="browser-surface">
      {failed ? (
        <div className="browser-unavailable" role="alert">
          <p>{t('browser.unavailable')}</p>
          <p className="browser-error-text">{tab?.error}</p>
        </div>
      ) : null}
    </div>
  );
}

export function BrowserView({ id }: { id: string }): ReactNode {
  const t = useT();
  const tab = useTab(id);
  const [address, setAddress] = useState(tab?.url ?? '');
  const [editing, setEditing] = useState(false);
  useEffect(() => {
    if (!editing && tab) setAddress(tab.url === 'about:blank' ? '' : tab.url);
  }, [tab?.url, editing]); // eslint-disable-line react-hooks/exhaustive-deps
  // Leaving the tab leaves select mode.
  useEffect(() => () => {
    const left = findTab(id);
    if (left?.selecting) void setSelecting(id, false);
  }, [id]);
  if (!tab) return null;

  const go = async () => {
    const url = address.trim();
    if (!url) return;
    if (!tab.created) {
      patchTab(id, { url, error: null, notice: null });
      return;
    }
    if (await navigateTab(id, url)) injectSoon(id);
  };
  const simple = (cmd: string) => () => void tabCommand(id, cmd);

  return (
    <div className="browser-view" data-testid="browser-view">
      <div className="browser-toolbar">
        <button className="icon-btn" title={t('browser.back')} aria-label={t('browser.back')} onClick={simple('browser_back')}>
          <ArrowLeft size={14} aria-hidden="true" />
        </button>
        <button className="icon-btn" title={t('browser.forward')} aria-label={t('browser.forward')} onClick={simple('browser_forward')}>
          <ArrowRight size={14} aria-hidden="true" />
        </button>
        <button className="icon-btn" title={t('browser.reload')} aria-label={t('browser.reload')} onClick={simple('browser_reload')}>
          <RotateCw size={14} aria-hidden="true" />
        </button>
        <button className="icon-btn" title={t('browser.stop')} aria-label={t('browser.stop')} onClick={simple('browser_stop')}>
          <X size={14} aria-hidden="true" />
        </button>
        <input
          className="browser-address"
          aria-label={t('browser.address')}
          data-testid="browser-address"
          value={address}
          spellCheck={false}
          placeholder="https://"
          onFocus={() => setEditing(true)}
          onBlur={() => setEditing(false)}
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === 'Enter') {
              void go();
              e.currentTarget.blur();
            } else if (e.key === 'Escape') {
              setAddress(tab.url === 'about:blank' ? '' : tab.url);
              e.currentTarget.blur();
            }
          }}
        />
        <button
          className={`icon-btn${tab.selecting ? ' on' : ''}`}
          title={t('browser.pick')}
          aria-label={t('browser.pick')}
          aria-pressed={tab.selecting}
          data-testid="browser-pick"
          onClick={() => void setSelecting(id, !tab.selecting)}
        >
          <MousePointerClick size={14} aria-hidden="true" />
        </button>
        <button className="icon-btn" title={t('browser.devtools')} aria-label={t('browser.devtools')} onClick={simple('browser_open_devtools')}>
          <Code2 size={14} aria-hidden="true" />
        </button>
      </div>
      {tab.selecting ? <div className="browser-note">{t('browser.pickOn')}</div> : null}
      {tab.error && tab.created ? (
        <div className="browser-note browser-error-text" role="alert" data-testid="browser-error">
          {tab.error}
        </div>
      ) : null}
      {tab.notice ? (
        <div className="browser-note" data-testid="browser-notice">
          {tab.notice}
        </div>
      ) : null}
      <Surface id={id} />
    </div>
  );
}

/** The browser tabs' entries in the file panel's strip, and the button that opens one. */
export function BrowserTabEntries(): ReactNode {
  const t = useT();
  const tabs = useBrowserTabs((s) => s.tabs);
  const activeId = useFileTabs((f) => f.activeTabId);
  return (
    <>
      {tabs.map((tab) => {
        const on = activeId === ACTIVE_PREFIX + tab.id;
        const name = tabName(tab.title, tab.url, t('browser.newTabTitle'));
        return (
          <div key={tab.id} className={`file-tab browser-tab${on ? ' on' : ''}`} role="tab" aria-selected={on} data-testid="browser-tab">
            <button className="file-tab-name" title={tab.url} onClick={() => useFileTabs.setState({ activeTabId: ACTIVE_PREFIX + tab.id })}>
              <Globe size={12} aria-hidden="true" /> {name.length > 40 ? name.slice(0, 40) + '…' : name}
            </button>
            <button className="icon-btn" aria-label={t('common.close')} onClick={() => closeBrowserTab(tab.id)}>
              <X size={12} aria-hidden="true" />
            </button>
          </div>
        );
      })}
      <button className="icon-btn browser-new-tab" title={t('browser.newTab')} aria-label={t('browser.newTab')} data-testid="browser-new-tab" data-tour="browser-tab-add" onClick={() => openBrowserTab()}>
        <Globe size={14} aria-hidden="true" />
      </button>
    </>
  );
}
