// The page's first module. The launch secret leaves the address bar first; then the
// preferences the backend keeps are taken in, before the state that reads them is made.
import { launchSecret } from './services/launchSecret';
import { startKeptPrefs } from './services/keptPrefs';

launchSecret();
void startKeptPrefs().then(() => import('./start'));
