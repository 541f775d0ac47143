// Update checker against the shell's updater plug-in. The download stages the update in the
// background; the update dialog then relaunches into it. A shell without the plug-in makes
// every check fail with "error", and the frame carries on.
import { useApp, type UpdateState } from './store';
import { updaterPlugin, processPlugin, type DownloadEvent } from './shellPlugins';
import { downloadFraction, type DownloadProgress } from './eventRules';

const setU = (patch: Partial<UpdateState>) => useApp.setState((s) => ({ update: { ...s.update, ...patch } }));

/** Folds one download event into the running totals. */
export function foldDownload(p: DownloadProgress, ev: DownloadEvent): DownloadProgress {
  switch (ev?.event) {
    case 'Started':
      return { received: 0, total: typeof ev.data?.contentLength === 'number' ? ev.data.contentLength : null };
    case 'Progress':
      return { ...p, received: p.received + (Number(ev.data?.chunkLength) || 0) };
    default:
      return p;
  }
}

export async function checkForUpdate(manual = false): Promise<void> {
  const st = useApp.getState().update;
  if (st.status === 'downloading' || st.status === 'ready' || st.status === 'checking') return;
  setU({ status: 'checking', checkedManually: manual, upToDate: false });
  let stopProgress: (() => void) | null = null;
  try {
    const info = await updaterPlugin.check();
    if (!info || !info.version) {
      setU({ status: 'idle', upToDate: manual });
      return;
    }
    setU({ status: 'downloading', availableVersion: info.version, downloadProgress: 0 });
    let progress: DownloadProgress = { received: 0, total: null };
    stopProgress = await updaterPlugin
      .onProgress((ev) => {
        progress = foldDownload(progress, ev);
        setU({ downloadProgress: downloadFraction(progress) });
      })
      .catch((e) => {
        console.error('updater progress subscription failed:', e);
        return null;
      });
    await updaterPlugin.downloadAndInstall();
    setU({ status: 'ready', availableVersion: info.version, availableNotes: info.notes ?? info.body ?? null, downloadProgress: 1 });
  } catch (e) {
    console.error('update check failed:', e);
    setU({ status: 'error' });
  } finally {
    stopProgress?.();
  }
}

/** The update dialog's "restart now": relaunch into the staged update. */
export async function installUpdate(): Promise<void> {
  try {
    await processPlugin.restart();
  } catch (e) {
    console.error('update install failed:', e);
    setU({ status: 'error', dialogOpen: false });
  }
}
