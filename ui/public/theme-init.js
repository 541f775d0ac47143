// Runs before the first paint so that a stored light theme never flashes dark.
(function () {
  var valid = { dark: 1, light: 1, eyecare: 1 };
  var legacy = { midnight: 'dark', graphite: 'dark', amber: 'dark', rose: 'dark',
    daylight: 'light', warmwhite: 'light', sepia: 'light', beangreen: 'eyecare' };
  var theme = 'dark';
  try {
    var v = localStorage.getItem('tarnwheel:theme');
    if (v === null) v = localStorage.getItem('tarnwhel:theme');
    if (v === null) v = localStorage.getItem('brimvale-ade:theme');
    if (v !== null) theme = valid[v] ? v : (legacy[v] || 'dark');
    if (localStorage.getItem('tarnwheel:theme-follow-system') === '1' && window.matchMedia) {
      theme = window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
    }
  } catch (e) { theme = 'dark'; }
  document.documentElement.setAttribute('data-theme', theme);
})();
