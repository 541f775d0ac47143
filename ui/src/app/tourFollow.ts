// Keeps the tour's cut-out on its anchor without a timer: the anchor is looked up and measured
// again only when something could have moved it — the window resized or scrolled, the anchor
// or a box around it changed size, elements came or went (the anchor appearing at last, a panel
// opening beside it), or a transition ended. An idle window with the tour open does nothing.

/**
 * Calls `measure` now and after each such change, at most once a frame. `measure` answers the
 * elements it measured: they and the boxes that hold them are watched for size changes.
 * Changes inside `ignore()` (the tour's own overlay) do not count. Returns the stop function.
 */
export function followLayout(measure: () => HTMLElement[], ignore: () => Element | null = () => null): () => void {
  let frame = 0;
  let stopped = false;
  let watched: Element[] = [];
  const sizes = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(() => schedule()) : null;

  const run = () => {
    frame = 0;
    if (stopped) return;
    const els = measure();
    // The element and every box around it: a neighbour growing moves the anchor by resizing
    // a box that holds both, or by resizing the anchor itself.
    const next: Element[] = [];
    for (const el of els) for (let e: Element | null = el; e && e !== document.documentElement; e = e.parentElement) if (!next.includes(e)) next.push(e);
    if (sizes && (next.length !== watched.length || next.some((e, i) => e !== watched[i]))) {
      sizes.disconnect();
      for (const e of next) sizes.observe(e);
      watched = next;
    }
  };
  function schedule(): void {
    if (stopped || frame !== 0) return;
    frame = requestAnimationFrame(run);
  }

  const mutations = new MutationObserver((records) => {
    const own = ignore();
    if (own && records.every((r) => own.contains(r.target))) return;
    schedule();
  });
  mutations.observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['data-tour', 'disabled', 'aria-disabled', 'hidden', 'style', 'class'],
  });
  window.addEventListener('resize', schedule);
  window.addEventListener('scroll', schedule, true);
  document.addEventListener('transitionend', schedule, true);
  run();
  return () => {
    stopped = true;
    if (frame !== 0) cancelAnimationFrame(frame);
    mutations.disconnect();
    sizes?.disconnect();
    window.removeEventListener('resize', schedule);
    window.removeEventListener('scroll', schedule, true);
    document.removeEventListener('transitionend', schedule, true);
  };
}
