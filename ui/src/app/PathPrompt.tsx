// A path prompt inside the page: the headless shell has no native folder dialog.
import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from 'react';
import { useT } from '../i18n/useT';

type PromptFn = (label: string, initial?: string) => Promise<string | null>;
const PromptContext = createContext<PromptFn>(() => Promise.resolve(null));
export const usePathPrompt = (): PromptFn => useContext(PromptContext);

export function PathPromptProvider({ children }: { children: ReactNode }): ReactNode {
  const t = useT();
  const [req, setReq] = useState<{ label: string; value: string } | null>(null);
  const resolver = useRef<((v: string | null) => void) | null>(null);
  const ask = useCallback<PromptFn>((label, initial = '') => {
    resolver.current?.(null);
    return new Promise((resolve) => {
      resolver.current = resolve;
      setReq({ label, value: initial });
    });
  }, []);
  const answer = (v: string | null) => {
    const r = resolver.current;
    resolver.current = null;
    setReq(null);
    r?.(v && v.trim() ? v.trim() : null);
  };
  return (
    <PromptContext.Provider value={ask}>
      {children}
      {req ? (
        <div className="modal-backdrop above-tour" onMouseDown={() => answer(null)}>
          <form
            className="modal"
            role="dialog"
            aria-label={req.label}
            onMouseDown={(e) => e.stopPropagation()}
            onSubmit={(e) => {
              e.preventDefault();
              answer(req.value);
            }}
          >
            <label className="modal-label">
              {req.label}
              <input
                autoFocus
                data-testid="path-prompt-input"
                value={req.value}
                onChange={(e) => setReq({ ...req, value: e.target.value })}
                onKeyDown={(e) => e.key === 'Escape' && answer(null)}
              />
            </label>
            <div className="modal-actions">
              <button type="button" onClick={() => answer(null)}>
                {t('common.cancel')}
              </button>
              <button type="submit" className="btn-primary">
                {t('common.ok')}
              </button>
            </div>
          </form>
        </div>
      ) : null}
    </PromptContext.Provider>
  );
}
