// A link sent outside the window goes through the shell's opener, which alone decides which
// addresses may leave it. One the opener refuses (a protocol-relative address, an unknown
// scheme, a headless start) is not opened by the page either: window.open would go around that
// decision. The user reads why the link stayed shut.
import { errorText } from './api';
import { openerPlugin } from './shellPlugins';
import { toast } from './toasts';
import { t } from '../i18n';

export function openLinkOutside(url: string): Promise<void> {
  return openerPlugin.openUrl(url).then(
    () => undefined,
    (e: unknown) => {
      toast.error(t('settings.about.openLinkFailed'), errorText(e));
    },
  );
}
