// The dictionaries first: modules below may look texts up while they load.
import './app/i18n';
// Every family registers itself before a view asks for the families.
import './features/agents/register';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './app/styles.css';
import { useApp, systemPrefersDark, applyThemeAttribute } from './services/store';
import { installGlobalErrorHandlers } from './services/errors';
import { getBridge, invoke, subscribe } from './services/api';
import { Root } from './app/Root';

// Start-up before the first render: the store already migrated legacy keys and read the
// preferences when its module loaded. The theme script before the first paint saw only this
// origin's storage, which a new launch finds empty: the theme is set again from the state.
installGlobalErrorHandlers();
const media = window.matchMedia?.('(prefers-color-scheme: dark)');
media?.addEventListener?.('change', (e) => useApp.getState().applySystemScheme(e.matches));
if (useApp.getState().themeFollowSystem) useApp.getState().applySystemScheme(systemPrefersDark());
else applyThemeAttribute(useApp.getState().theme);

const bridge = getBridge();
useApp.getState().setConnection(bridge.state);
bridge.onState((s) => useApp.getState().setConnection(s));

// A handle for automation and the developer console; it grants nothing the page lacks.
(window as unknown as { __tarnwheel: unknown }).__tarnwheel = { invoke, subscribe, store: useApp };

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
