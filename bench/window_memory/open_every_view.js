// Run inside the window's page: opens each view and each frame dialog once, the way a user
// would reach it (its button, or its shortcut), holds it open a moment and leaves it again.
// Answers a JSON text: what was opened, and what could not be found.
(async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (sel) => document.querySelector(sel);
  const $$ = (sel) => [...document.querySelectorAll(sel)];
  const until = async (sel, ms = 10000) => {
    for (const end = Date.now() + ms; Date.now() < end; await wait(100)) if ($(sel)) return $(sel);
    return null;
  };
  // Sent where the focus is, as a key press would be. Answers nothing: a handled key is no
  // failure to open.
  const press = (key, mods = {}, target = document.activeElement ?? document.body) => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods }));
  };
  const typeInto = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const opened = [];
  const missing = [];
  // open() answers the element that shows the view or dialog (or null); close() leaves it.
  const step = async (name, open, shown, close) => {
    if ((await open()) === false) return missing.push(name);
    const el = await until(shown);
    if (!el) return missing.push(name);
    await wait(1500);
    opened.push(name);
    await close();
    await wait(500);
  };
  const click = (sel) => {
    const el = typeof sel === 'string' ? $(sel) : sel;
    if (!el) return false;
    el.click();
    return true;
  };
  const footer = (i) => $$('.sb-footer button')[i];
  const escape = () => press('Escape');

  await until('[data-testid="task-row"]', 60000);
  click('[data-testid="tour-exit"]');
  await wait(500);

  await step('tour', () => click(footer(0)), '[data-testid="tour"]', () => click('[data-testid="tour-exit"]'));
  await step('share manager', () => click(footer(2)), '.modal-backdrop', escape);
  await step('schedule overview', () => click(footer(3)), '.modal-backdrop', escape);
  await step('bots', () => click(footer(4)), '.modal-backdrop', escape);
  await step(
    'settings',
    async () => {
      if (!click('[data-testid="settings-button"]')) return false;
      await until('[data-testid="settings-nav"]');
      for (const tab of $$('[data-testid^="settings-tab-"]')) {
        tab.click();
        await wait(1000);
        opened.push(`settings: ${tab.dataset.testid.slice('settings-tab-'.length)}`);
      }
    },
    '[data-testid="settings-nav"]',
    () => click('.settings-nav .nav-back'),
  );
  await step('board', () => click($$('.sb-global .icon-btn')[0]), '[data-testid="board-view"]', () => click('.board-toolbar .btn'));
  await step('timeline', () => click('[data-testid="view-mode-toggle"]'), '.sidebar [data-testid="task-row"]', () => click('[data-testid="view-mode-toggle"]'));
  await step('archive', () => click($$('.sb-global .icon-btn')[2]), '.sb-global .icon-btn.on', () => click($$('.sb-global .icon-btn')[2]));
  await step('files view', () => click('.ws-group .ws-action'), '[data-testid="files-sidebar"]', () => click('.files-sidebar .sb-header button'));
  await step('import sessions', () => click('[data-testid="import-sessions-open"]'), '.modal-backdrop', escape);
  await step(
    'search',
    async () => {
      press('k', { ctrlKey: true });
      const input = await until('.sb-search input');
      if (!input) return false;
      typeInto(input, '1');
    },
    '[data-testid="search-results"]',
    () => press('Escape', {}, $('.sb-search input')),
  );
  await step('deep search', () => press('F', { ctrlKey: true, shiftKey: true }), '.modal-backdrop', escape);
  await step('task', () => click('[data-testid="task-row"]'), '[data-testid="chat-view"]', () => {});
  await step('file panel', () => click('[data-testid="file-panel-toggle"]'), '[data-testid="file-panel"] > *', () => click('[data-testid="file-panel-toggle"]'));
  // The palette opens the file panel beside it; both are left.
  await step('file palette', () => press('p', { ctrlKey: true }), '.modal-backdrop', async () => {
    escape();
    await wait(300);
    click('[data-testid="file-panel-toggle"]');
  });
  await step('terminal panel', () => press('`', { ctrlKey: true }), '[data-testid="terminal-panel-body"]', () => press('`', { ctrlKey: true }));
  return JSON.stringify({ opened, missing });
})()
