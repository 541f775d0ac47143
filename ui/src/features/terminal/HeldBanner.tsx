// The chat view's note that the terminal mode holds the task, with the way into it and the
// way to end it.
import type { ReactNode } from 'react';
import { confirm } from '../../services/confirm';
import { errorText } from '../../services/api';
import { toast } from '../../services/toasts';
import { useT } from '../../i18n/useT';
import { taskTuiStop } from './api';
import './terminal.css';

export function HeldBanner({
  taskId,
  hold,
  onEnter,
}: {
  taskId: number;
  hold: { state: string; permissionDegraded: boolean };
  onEnter: () => void;
}): ReactNode {
  const t = useT();
  const end = async () => {
    const ok = await confirm({ title: t('terminal.endConfirmTitle'), description: t('terminal.endConfirmBody'), tone: 'danger' });
    if (!ok) return;
    await taskTuiStop(taskId).catch((e) => toast.error(errorText(e)));
  };
  return (
    <div className="tui-held" data-testid="tui-held-banner">
      <span>
        {t('terminal.heldBanner')}
        {hold.state === 'draining' ? t('terminal.heldDraining') : ''}
        {hold.permissionDegraded ? t('terminal.heldDegraded') : ''}
      </span>
      <button className="btn" onClick={onEnter}>
        {t('terminal.enter')}
      </button>
      <button className="btn danger" onClick={() => void end()}>
        {t('terminal.endNow')}
      </button>
    </div>
  );
}
