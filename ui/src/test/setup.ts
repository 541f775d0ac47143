import '@testing-library/dom';
// Every test looks texts up in the app's dictionaries, as the window does.
import '../app/i18n';
import { currentLocale, setLocale } from '../i18n';

// The families register as the frame's start registers them: once the test file has loaded,
// so that the modules it mocks are mocked in the families' views too. Their views load the
// frame's store, which sets the lookup's language; a test that never loaded it keeps its own.
beforeAll(async () => {
  const language = currentLocale();
  await import('../features/agents/register');
  setLocale(language);
});
