import type { ReactNode } from 'react';
import { useToasts } from '../services/toasts';

export function ToastArea(): ReactNode {
  const toasts = useToasts((s) => s.toasts);
  const dismiss = useToasts((s) => s.dismiss);
  return (
    <div className="toast-area" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} data-testid="toast" data-kind={t.kind} onClick={() => dismiss(t.id)}>
          <div className="toast-title">{t.title}</div>
          {t.description ? <div className="toast-desc">{t.description}</div> : null}
        </div>
      ))}
    </div>
  );
}
