// Window-wide effects started once after the first render: event handlers, start-up loads,
// shortcuts, layout saving and the tour's automatic start.
import { useEffect } from 'react';
import { useApp } from '../services/store';
import * as api from '../services/api';
import { initialLoad, runArchiveSweep } from '../services/actions';
import { startWindowHandlers } from '../services/globalEvents';
import { startDropHandling } from '../services/drops';
import { installTextContextMenu } from '../services/contextMenu';
import { serializeLayout } from '../services/panes';
import { readRaw, writeRaw } from '../services/prefs';
import { isCompleted } from '../services/tour';
import { checkForUpdate } from '../services/updater';
import { appPlugin } from '../services/shellPlugins';
import { toggleTerminalPanel } from '../features/terminal/focus';
import { startDialogFocus } from './dialogFocus';
import { startSelectPopups } from './selectPopup';
import { showWebSandboxNotice } from './windowNotices';
import { startKeepingComposers } from '../features/chat/keptComposers';
import { startKeepingFileTabs } from '../features/files/keptTabs';

/**
 * Saves the pane layout 400 ms after the last change of tree, selection or drafts, and at once
 * when the page goes away with a save still waiting (a draft typed just before a reload or a
 * close would be lost otherwise). Also keeps the terminal panel's open flag.
 */
export function startLayoutSaving(): () => void {
  let saveTimer: ReturnType<typeof setTimeout> | null = null;
  const saveLayout = () => {
    saveTimer = null;
    const cur = useApp.getState();
    writeRaw('pane-layout', serializeLayout({ tree: cur.paneLayout, selectedPaneId: cur.selectedPaneId, drafts: cur.paneDrafts }));
  };
  const unsub = useApp.subscribe((st, prev) => {
    if (st.terminalPanelOpen !== prev.terminalPanelOpen) writeRaw('terminal-open', st.terminalPanelOpen ? '1' : '0');
    if (!st.layoutHydrated) return;
    if (st.paneLayout === prev.paneLayout && st.selectedPaneId === prev.selectedPaneId && st.paneDrafts === prev.paneDrafts) return;
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = setTimeout(saveLayout, 400);
  });
  const onPageHide = () => {
    if (!saveTimer) return;
    clearTimeout(saveTimer);
    saveLayout();
  };
  window.addEventListener('pagehide', onPageHide);
  return () => {
    unsub();
    window.removeEventListener('pagehide', onPageHide);
    if (saveTimer) clearTimeout(saveTimer);
  };
}

/**
 * What the window puts back once its workspaces, tasks and panes are loaded: the file panel with
 * its tabs and each task's unsent composer text; both are kept from then on.
 */
export function startRestoringWork(): () => void {
  const stops: Array<() => void> = [];
  const begin = () => {
    const ids = new Set(useApp.getState().allTasks().map((x) => x.id));
    stops.push(startKeepingComposers(ids));
    stops.push(startKeepingFileTabs());
  };
  if (useApp.getState().layoutHydrated) begin();
  else {
    const unsub = useApp.subscribe((s, prev) => {
      if (!s.layoutHydrated || prev.layoutHydrated) return;
      unsub();
      begin();
    });
    stops.push(unsub);
  }
  return () => stops.forEach((f) => f());
}

export function useFrameEffects(): void {
  useEffect(() => {
    const disposers: Array<() => void> = [];
    disposers.push(startWindowHandlers());
    disposers.push(startDropHandling());
    disposers.push(installTextContextMenu());
    disposers.push(startDialogFocus());
    disposers.push(startSelectPopups());

    // Start-up loads; each failure only logs.
    const s = useApp.getState();
    showWebSandboxNotice();
    api.api.getCliKind().then((v) => s.set('cliKind', v), (e) => console.error('get_cli_kind failed:', e));
    api.api.bootstrap.getConfig().then((c) => s.set('dataDir', c.dataDir), (e) => console.error('get_bootstrap_config failed:', e));
    api.api.getCodeCheckpointsEnabled().then((v) => s.set('codeCheckpointsEnabled', v), (e) => console.error('get_code_checkpoints_enabled failed:', e));
    api.api
      .getAccountUsageEnabled()
      .then((v) => s.set('accountUsageEnabled', v), (e) => console.error('get_account_usage_enabled failed:', e))
      .finally(() => s.set('accountUsageEnabledHydrated', true));
    appPlugin.version().then(
      (v) => typeof v === 'string' && v !== '' && s.set('appVersion', v.replace(/^v/i, '')),
      (e) => console.error('app version failed:', e),
    );
    api.api.share.list().then((v) => s.set('shares', v), (e) => console.error('share_list failed:', e));
    const updateFirst = setTimeout(() => void checkForUpdate(), 5_000);
    const updateEvery = setInterval(() => void checkForUpdate(), 300_000);
    s.set('terminalPanelOpen', readRaw('terminal-open') === '1');
    void initialLoad();
    const sweep = setInterval(() => void runArchiveSweep(), 3_600_000);

    // The tour starts by itself until it has been finished or left once.
    if (!isCompleted()) s.startTour({ mode: 'full' });

    const stopLayoutSaving = startLayoutSaving();
    disposers.push(startRestoringWork());

    // Keyboard shortcuts at window level.
    const onKey = frameShortcut;
    window.addEventListener('keydown', onKey);


    return () => {
      for (const d of disposers) d();
      clearTimeout(updateFirst);
      clearInterval(updateEvery);
      clearInterval(sweep);
      stopLayoutSaving();
      window.removeEventListener('keydown', onKey);
    };
  }, []);
}

/**
 * Escape closes the dialog on top, as its own dismiss control would: the control marked
 * `data-dismiss`, else the backdrop's press outside the dialog. A dialog with neither (one
 * that must be answered, or a commit under way) stays.
 */
export function dismissTopDialog(): boolean {
  const backdrops = document.querySelectorAll<HTMLElement>('.modal-backdrop');
  const top = backdrops[backdrops.length - 1];
  if (!top) return false;
  const dismiss = top.querySelector<HTMLElement>('[data-dismiss]:not([disabled])');
  if (dismiss) dismiss.click();
  else {
    top.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    top.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  }
  return true;
}

/** The window-level keyboard shortcuts of the frame. */
export function frameShortcut(e: KeyboardEvent): void {
  const st = useApp.getState();
  if (e.key === 'Escape') {
    // A dialog that handled the key itself (a palette's input, a menu inside it) said so.
    if (!e.defaultPrevented && !e.isComposing) dismissTopDialog();
    return;
  }
  const mod = e.ctrlKey || e.metaKey;
  const inComposer = !!(e.target as HTMLElement | null)?.closest?.('[data-composer], [data-composer-id]');
  const key = e.key.toLowerCase();
  const wsActive = activeWorkspaceId() !== null;
  if (e.ctrlKey && !e.metaKey && e.key === '`') {
    if (wsActive) {
      e.preventDefault();
      toggleTerminalPanel();
    }
  } else if (mod && key === 'n' && !e.shiftKey && !e.altKey) {
    e.preventDefault();
    st.newDraftPane();
  } else if (mod && key === 'k' && !e.shiftKey) {
    if (st.archiveView || st.view === 'files') return;
    e.preventDefault();
    st.set('sidebarCollapsed', false);
    st.set('sidebarSearchOpen', true);
    setTimeout(() => document.querySelector<HTMLInputElement>('.sb-search input')?.focus(), 0);
  } else if (mod && e.shiftKey && key === 't') {
    e.preventDefault();
    st.restoreClosedPane();
  } else if (mod && e.shiftKey && key === 'f') {
    if (inComposer) return;
    e.preventDefault();
    st.set('deepSearchOpen', true);
  } else if (mod && !e.shiftKey && key === 'p') {
    // From the composer too: the composer has no use of its own for the keys, and the web
    // view would otherwise open its print dialog.
    if (!wsActive) return;
    e.preventDefault();
    st.set('filePanelOpen', true);
    st.set('openFilePaletteOpen', true);
  }
}

export function activeWorkspaceId(): number | null {
  const s = useApp.getState();
  if (s.activeTaskId !== null) return s.findTask(s.activeTaskId)?.workspace_id ?? null;
  return s.paneDrafts[s.selectedPaneId]?.workspaceId ?? null;
}
