// The window's own list for a select whose choices would not fit below it. WebKitGTK opens a
// select's list downward from it whatever room is left, so the composer's pickers at the foot
// of the window showed half their choices below the screen's edge. A press on such a select
// opens this list instead, above the select when there is more room there, as tall as the room
// allows and scrolling beyond; a select with room below keeps the engine's own list, and the
// keyboard keeps the select's own keys. Choosing sets the select's value and fires `change`,
// as the engine's list does.

// About one row of the engine's list: used only to tell whether all the choices fit below.
const ROW_PX = 24;
const EDGE_PX = 8;

export interface Placement {
  top: number;
  maxHeight: number;
}

/** Where the list goes: below the select when all its rows fit there, else the roomier side. */
export function placeList(anchor: { top: number; bottom: number }, rows: number, viewHeight: number): Placement | null {
  const want = rows * ROW_PX + 8;
  const below = viewHeight - anchor.bottom - EDGE_PX;
  const above = anchor.top - EDGE_PX;
  if (want <= below) return null; // the engine's own list fits
  if (below >= above) return { top: anchor.bottom + 2, maxHeight: Math.max(below - 2, ROW_PX) };
  const height = Math.min(want, above - 2);
  return { top: anchor.top - 2 - height, maxHeight: height };
}

export function startSelectPopups(doc: Document = document): () => void {
  let open: { select: HTMLSelectElement; list: HTMLElement; index: number; stop: () => void } | null = null;

  const close = () => {
    if (!open) return;
    const o = open;
    open = null;
    o.stop();
    o.list.remove();
  };

  const choose = (select: HTMLSelectElement, index: number) => {
    close();
    const option = select.options[index];
    if (!option || option.disabled || index === select.selectedIndex) return;
    select.selectedIndex = index;
    select.dispatchEvent(new Event('input', { bubbles: true }));
    select.dispatchEvent(new Event('change', { bubbles: true }));
  };

  const highlight = (index: number) => {
    if (!open) return;
    const items = Array.from(open.list.children) as HTMLElement[];
    items.forEach((el, i) => el.classList.toggle('on', i === index));
    items[index]?.scrollIntoView?.({ block: 'nearest' });
    open.index = index;
  };

  const show = (select: HTMLSelectElement, place: Placement) => {
    const r = select.getBoundingClientRect();
    const list = doc.createElement('div');
    list.className = 'select-popup';
    list.setAttribute('role', 'listbox');
    list.dataset.testid = 'select-popup';
    list.style.left = `${Math.max(EDGE_PX, Math.min(r.left, window.innerWidth - Math.max(r.width, 160) - EDGE_PX))}px`;
    list.style.top = `${place.top}px`;
    list.style.minWidth = `${r.width}px`;
    list.style.maxHeight = `${place.maxHeight}px`;
    Array.from(select.options).forEach((option, i) => {
      const item = doc.createElement('div');
      item.className = `select-popup-item${option.disabled ? ' disabled' : ''}`;
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', String(i === select.selectedIndex));
      item.textContent = option.text;
      // The select keeps the focus; the pick is the click.
      item.addEventListener('mousedown', (e) => e.preventDefault());
      item.addEventListener('click', () => choose(select, i));
      item.addEventListener('mousemove', () => highlight(i));
      list.appendChild(item);
    });
    doc.body.appendChild(list);
    const onKey = (e: KeyboardEvent) => {
      if (!open) return;
      const n = select.options.length;
      let i = open.index;
      if (e.key === 'Escape' || e.key === 'Tab') {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
        }
        close();
        return;
      }
      if (e.key === 'ArrowDown') do i = Math.min(n - 1, i + 1); while (i < n - 1 && select.options[i]?.disabled);
      else if (e.key === 'ArrowUp') do i = Math.max(0, i - 1); while (i > 0 && select.options[i]?.disabled);
      else if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        e.stopPropagation();
        choose(select, i);
        return;
      } else return;
      e.preventDefault();
      e.stopPropagation();
      highlight(i);
    };
    const onAway = (e: Event) => {
      const t = e.target instanceof Node ? e.target : null;
      if (t && (list.contains(t) || t === select)) return;
      close();
    };
    const onChange = () => close();
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('pointerdown', onAway, true);
    window.addEventListener('resize', close);
    window.addEventListener('blur', close);
    doc.addEventListener('scroll', onAway, true);
    select.addEventListener('change', onChange);
    const stop = () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('pointerdown', onAway, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('blur', close);
      doc.removeEventListener('scroll', onAway, true);
      select.removeEventListener('change', onChange);
    };
    open = { select, list, index: Math.max(0, select.selectedIndex), stop };
    highlight(open.index);
  };

  const onPress = (e: MouseEvent) => {
    const select = e.target instanceof HTMLSelectElement ? e.target : null;
    if (!select || e.button !== 0 || select.disabled || select.multiple || select.size > 1) return;
    if (open?.select === select) {
      e.preventDefault();
      close();
      return;
    }
    const r = select.getBoundingClientRect();
    const place = placeList(r, select.options.length, window.innerHeight);
    if (!place) return;
    e.preventDefault();
    close();
    select.focus();
    show(select, place);
  };

  doc.addEventListener('mousedown', onPress, true);
  return () => {
    close();
    doc.removeEventListener('mousedown', onPress, true);
  };
}
