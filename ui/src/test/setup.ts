import '@testing-library/dom';
// Every test looks texts up in the app's dictionaries, as the window does.
import '../app/i18n';
