// The confirmation dialog: one asynchronous question at a time. Asking again while a dialog
// is open answers the earlier question with false.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { useT } from '../i18n/useT';

export interface ConfirmRequest {
  title: string;
  description?: string;
  confirmText?: string;
  tone?: 'default' | 'danger';
}
type ConfirmFn = (req: ConfirmRequest) => Promise<boolean>;

const ConfirmContext = createContext<ConfirmFn>(() => Promise.resolve(false));
export const useConfirm = (): ConfirmFn => useContext(ConfirmContext);

export function ConfirmProvider({ children }: { children: ReactNode }): ReactNode {
  const t = useT();
  const [req, setReq] = useState<ConfirmRequest | null>(null);
  const resolver = useRef<((v: boolean) => void) | null>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);

  const confirm = useCallback<ConfirmFn>((r) => {
    resolver.current?.(false);
    return new Promise<boolean>((resolve) => {
      resolver.current = resolve;
      setReq(r);
    });
  }, []);

  const answer = (v: boolean) => {
    const r = resolver.current;
    resolver.current = null;
    setReq(null);
    r?.(v);
  };

  useEffect(() => {
    if (req) confirmRef.current?.focus();
  }, [req]);

  return (
    <ConfirmContext.Provider value={confirm}>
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
    </ConfirmContext.Provider>
  );
}
