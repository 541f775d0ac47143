import '@testing-library/dom';
// Every test looks texts up in the app's dictionaries, as the window does.
import '../app/i18n';
// The families register as the frame's start registers them.
import '../features/agents/register';
