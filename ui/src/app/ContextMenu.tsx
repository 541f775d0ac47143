// The open context menu at the pointer; what it holds and how it opens live in
// services/contextMenu.ts.
import { useEffect, useRef, type ReactNode } from 'react';
import { closeContextMenu, useContextMenu } from '../services/contextMenu';

export function ContextMenu(): ReactNode {
  const { open, x, y, items } = useContextMenu();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: Event) => {
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      closeContextMenu();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && closeContextMenu();
    window.addEventListener('pointerdown', away, true);
    window.addEventListener('keydown', key);
    window.addEventListener('blur', closeContextMenu);
    window.addEventListener('resize', closeContextMenu);
    return () => {
      window.removeEventListener('pointerdown', away, true);
      window.removeEventListener('keydown', key);
      window.removeEventListener('blur', closeContextMenu);
      window.removeEventListener('resize', closeContextMenu);
    };
  }, [open]);
  if (!open) return null;
  const left = Math.min(x, window.innerWidth - 200);
  const top = Math.min(y, window.innerHeight - items.length * 30 - 8);
  return (
    <div ref={ref} className="context-menu" role="menu" data-testid="context-menu" style={{ left: Math.max(0, left), top: Math.max(0, top) }}>
      {items.map((it) =>
        it.separator ? (
          <div key={it.id} className="menu-sep" role="separator" />
        ) : (
          <button
            key={it.id}
            role="menuitem"
            className={`menu-item${it.danger ? ' danger' : ''}`}
            data-menu-id={it.id}
            disabled={it.disabled}
            // Keep the focus (and the selection) in the field the menu acts on.
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              closeContextMenu();
              void Promise.resolve(it.run?.()).catch((e) => console.error(`menu ${it.id} failed:`, e));
            }}
          >
            <span>{it.label}</span>
            {it.shortcut ? <kbd>{it.shortcut}</kbd> : null}
          </button>
        ),
      )}
    </div>
  );
}
