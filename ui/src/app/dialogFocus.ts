// The keyboard and the window's dialogs, for every dialog at once: each dialog is drawn on a
// `.modal-backdrop`, and this one watcher sees them come and go. A dialog that opens takes the
// focus (unless something in it took it already), Tab and Shift+Tab stay inside the newest
// dialog, and when it closes the focus goes back to what had it before it opened.

const FOCUSABLE = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[contenteditable="true"]',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');
const FIELDS = 'input:not([disabled]):not([type="hidden"]):not([type="checkbox"]):not([type="radio"]), textarea:not([disabled]), select:not([disabled])';

/** What Tab may reach inside `box`, in document order, leaving out what is not drawn. */
export function tabStops(box: Element): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if (el.closest('[inert], [hidden]')) return false;
    // Nothing drawn (display: none on it or an ancestor) has no client rectangles; jsdom draws
    // nothing at all, so there the element's own style decides.
    return el.getClientRects().length > 0 || (typeof navigator !== 'undefined' && /jsdom/i.test(navigator.userAgent) && el.style.display !== 'none');
  });
}

/** Where a dialog that just opened puts the focus: its first field, else the dialog itself. */
function focusInto(backdrop: HTMLElement): void {
  const dialog = backdrop.querySelector<HTMLElement>('[role="dialog"], [role="alertdialog"], .modal') ?? (backdrop.firstElementChild as HTMLElement | null) ?? backdrop;
  const field = Array.from(dialog.querySelectorAll<HTMLElement>(FIELDS)).find((el) => tabStops(dialog).includes(el));
  if (field) {
    field.focus();
    return;
  }
  // A dialog of buttons only: the dialog holds the focus, so that Enter confirms nothing by
  // accident and the first Tab reaches its first button.
  if (!dialog.hasAttribute('tabindex')) dialog.setAttribute('tabindex', '-1');
  dialog.focus({ preventScroll: true });
}

interface Open {
  backdrop: HTMLElement;
  /** What had the focus when the dialog opened. */
  before: HTMLElement | null;
}

export function startDialogFocus(doc: Document = document): () => void {
  const opened: Open[] = [];
  // The latest elements that had the focus, newest last: a dialog's focus may move in before
  // this watcher hears of the dialog (an autofocused field), so the element before it is looked
  // up here.
  const recent: HTMLElement[] = [];
  const live = doc.getElementsByClassName('modal-backdrop');

  const top = (): Open | undefined => opened[opened.length - 1];
  const inTour = (el: Element | null) => !!el?.closest('.tour-overlay');

  const sync = () => {
    const now = new Set(Array.from(live) as HTMLElement[]);
    // Closed dialogs, newest first: each gives the focus back if it held it.
    for (let i = opened.length - 1; i >= 0; i--) {
      const o = opened[i]!;
      if (now.has(o.backdrop) && o.backdrop.isConnected) continue;
      opened.splice(i, 1);
      const active = doc.activeElement;
      const lost = !active || active === doc.body || active === doc.documentElement || !active.isConnected || o.backdrop.contains(active);
      if (lost && o.before && o.before.isConnected) o.before.focus({ preventScroll: true });
    }
    for (const backdrop of now) {
      if (opened.some((o) => o.backdrop === backdrop)) continue;
      const before = [...recent].reverse().find((el) => el.isConnected && !backdrop.contains(el)) ?? null;
      opened.push({ backdrop, before });
      const active = doc.activeElement;
      if (!(active && backdrop.contains(active)) && !inTour(active)) focusInto(backdrop);
    }
  };

  const onFocusIn = (e: FocusEvent) => {
    const el = e.target instanceof HTMLElement ? e.target : null;
    if (!el) return;
    recent.push(el);
    if (recent.length > 8) recent.shift();
    // Focus that lands under the newest dialog (something there focusing itself) goes back in.
    const o = top();
    if (!o || o.backdrop.contains(el) || inTour(el)) return;
    if (el.closest('.modal-backdrop')) return; // an older dialog's own handling
    if (el.closest('.app-frame')) focusInto(o.backdrop);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || e.defaultPrevented) return;
    const o = top();
    if (!o) return;
    const active = doc.activeElement;
    if (inTour(active)) return;
    const stops = tabStops(o.backdrop);
    e.preventDefault();
    if (stops.length === 0) return;
    const i = active instanceof HTMLElement ? stops.indexOf(active) : -1;
    const next = e.shiftKey ? (i <= 0 ? stops.length - 1 : i - 1) : i < 0 || i === stops.length - 1 ? 0 : i + 1;
    stops[next]!.focus();
  };

  // Only added and removed elements can open or close a dialog; a batch without any costs a
  // look at the records and nothing more.
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.addedNodes.length > 0 || r.removedNodes.length > 0) {
        sync();
        return;
      }
    }
  });
  observer.observe(doc.body, { childList: true, subtree: true });
  doc.addEventListener('focusin', onFocusIn, true);
  doc.addEventListener('keydown', onKeyDown, true);
  sync();
  return () => {
    observer.disconnect();
    doc.removeEventListener('focusin', onFocusIn, true);
    doc.removeEventListener('keydown', onKeyDown, true);
  };
}
