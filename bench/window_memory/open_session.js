// Run inside the window's page: a working session as a user leaves it, the tasks named in
// SESSION_TASKS (set before this text) open side by side, each in a pane of its own, and the
// terminal panel open with its shell. Answers a JSON text: the tasks shown, and whether the
// terminal opened.
(async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (sel) => document.querySelector(sel);
  const until = async (sel, ms = 10000) => {
    for (const end = Date.now() + ms; Date.now() < end; await wait(100)) if ($(sel)) return $(sel);
    return null;
  };
  const splitLabels = ['Split Left/Right', '左右切分'];
  const shown = [];
  await until('[data-testid="task-row"]', 60000);
  $('[data-testid="tour-exit"]')?.click();
  await wait(500);
  for (const [i, id] of SESSION_TASKS.entries()) {
    if (i > 0) {
      const splits = [...document.querySelectorAll('button')].filter((b) => splitLabels.includes(b.getAttribute('aria-label')));
      splits[splits.length - 1]?.click();
      await wait(500);
    }
    const row = await until(`[data-testid="task-row"][data-task-id="${id}"]`);
    if (!row) continue;
    row.click();
    await wait(1500);
    shown.push(id);
  }
  document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: '`', ctrlKey: true, bubbles: true, cancelable: true }));
  const terminal = (await until('[data-testid="terminal-view"]')) !== null;
  await wait(3000);
  return JSON.stringify({ shown, terminal });
})()
