// What the desktop window tells the page before the page's own scripts run. A reason in
// `tarnwheelWebSandboxOff` means WebKit's sandbox could not start on this machine, so the
// page and the browser tabs run without it; the user is told once a launch (a reload of the
// page keeps the session's storage, and stays quiet).
import { t } from '../i18n';
import { toast } from '../services/toasts';

const SHOWN_KEY = 'tarnwheel:web-sandbox-notice';

export function showWebSandboxNotice(): void {
  const reason = (window as unknown as { tarnwheelWebSandboxOff?: unknown }).tarnwheelWebSandboxOff;
  if (typeof reason !== 'string') return;
  try {
    if (sessionStorage.getItem(SHOWN_KEY) === '1') return;
    sessionStorage.setItem(SHOWN_KEY, '1');
  } catch {
    // Without session storage the notice shows at each load of the page.
  }
  toast.warning(t('shell.webSandboxOff'), reason);
}
