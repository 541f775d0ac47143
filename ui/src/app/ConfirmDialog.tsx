// The confirmation dialog the frame draws over its children for the question a view asked
// through services/confirm.ts.
import { useEffect, useRef, type ReactNode } from 'react';
import { useT } from '../i18n/useT';
import { confirmAsker } from '../services/confirm';

export function ConfirmProvider({ children }: { children: ReactNode }): ReactNode {
  const t = useT();
  const req = confirmAsker.usePending((s) => s.pending);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const answer = confirmAsker.answer;

  useEffect(() => confirmAsker.attachDialog(), []);
  useEffect(() => {
    if (req) confirmRef.current?.focus();
  }, [req]);

  return (
    <>
      {children}
      {req ? (
        <div className="modal-backdrop" onMouseDown={() => answer(false)}>
          <div
            className="modal"
            role="alertdialog"
            aria-label={req.title}
            onMouseDown={(e) => e.stopPropagation()}
            onKeyDown={(e) => e.key === 'Escape' && answer(false)}
          >
            <h2>{req.title}</h2>
            {req.description ? <p>{req.description}</p> : null}
            <div className="modal-actions">
              <button onClick={() => answer(false)}>{t('common.cancel')}</button>
              <button ref={confirmRef} className={req.tone === 'danger' ? 'btn-danger' : 'btn-primary'} onClick={() => answer(true)}>
                {req.confirmText ?? t('common.confirm')}
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </>
  );
}
