// The path prompt the frame draws over its children for the question a view asked through
// services/pathPrompt.ts.
import { useEffect, type ReactNode } from 'react';
import { useT } from '../i18n/useT';
import { pathAsker } from '../services/pathPrompt';

export function PathPromptProvider({ children }: { children: ReactNode }): ReactNode {
  const t = useT();
  const req = pathAsker.usePending((s) => s.pending);
  const setReq = (pending: { label: string; value: string }) => pathAsker.usePending.setState({ pending });
  const answer = (v: string | null) => pathAsker.answer(v && v.trim() ? v.trim() : null);
  useEffect(() => pathAsker.attachDialog(), []);
  return (
    <>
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
    </>
  );
}
