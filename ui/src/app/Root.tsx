import { Component, type ErrorInfo, type ReactNode } from 'react';
import { App } from './App';
import { ConfirmProvider } from './ConfirmDialog';
import { ToastArea } from './ToastArea';
import { GlobalErrorBar } from './GlobalErrorBar';
import { t } from '../i18n';

interface BoundaryState {
  error: Error | null;
  componentStack: string;
}

/** A rendering failure anywhere below shows the crash screen instead of the interface. */
export class ErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null, componentStack: '' };
  static getDerivedStateFromError(error: Error): Partial<BoundaryState> {
    return { error };
  }
  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('UI crashed:', error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? '' });
  }
  render(): ReactNode {
    const { error, componentStack } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="crash-screen" role="alert" data-testid="crash-screen">
        <h1>{t('shell.uiCrashed')}</h1>
        <p>{error.message}</p>
        <pre>{error.stack}</pre>
        <pre>{componentStack}</pre>
      </div>
    );
  }
}

export function Root(): ReactNode {
  return (
    <ErrorBoundary>
      <ConfirmProvider>
        <App />
      </ConfirmProvider>
      <ToastArea />
      <GlobalErrorBar />
    </ErrorBoundary>
  );
}
