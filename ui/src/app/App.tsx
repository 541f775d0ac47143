import type { ReactNode } from 'react';
import { ConnectionIndicator } from './ConnectionIndicator';

export function App(): ReactNode {
  return (
    <div className="app-frame">
      <ConnectionIndicator />
    </div>
  );
}
