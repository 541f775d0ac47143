import type { ReactNode } from 'react';
import { useGlobalError } from '../services/errors';

export function GlobalErrorBar(): ReactNode {
  const error = useGlobalError((s) => s.error);
  const clear = useGlobalError((s) => s.clear);
  if (!error) return null;
  return (
    <div id="global-error-bar" role="alert" onDoubleClick={clear}>
      {`[${error.kind}] ${error.message}`}
      {'\n'}
      {error.stack}
    </div>
  );
}
