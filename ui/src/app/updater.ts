// Update checker. The shell's updater is reached through commands that may not exist in this
// build; a failing check sets "error" and the frame carries on.
import { useApp } from './store';
import { invoke } from './api';

interface UpdateInfo {
  version: string;
  notes?: string | null;
}

export async function checkForUpdate(manual = false): Promise<void> {
  const st = useApp.getState().update;
  if (st.status === 'downloading' || st.status === 'ready') return;
  const setU = (patch: Partial<typeof st>) => useApp.setState((s) => ({ update: { ...s.update, ...patch } }));
  setU({ status: 'checking' });
  try {
    const info = await invoke<UpdateInfo | null>('updater_check');
    if (!info) {
      setU({ status: 'idle', availableVersion: manual ? null : st.availableVersion });
      return;
    }
    setU({ status: 'downloading', availableVersion: info.version, downloadProgress: 0 });
    await invoke('updater_download');
    setU({ status: 'ready', availableVersion: info.version, availableNotes: info.notes ?? null, downloadProgress: 1 });
  } catch (e) {
    console.error('update check failed:', e);
    setU({ status: 'error' });
  }
}
