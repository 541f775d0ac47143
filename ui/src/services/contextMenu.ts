// The window's context menu. The browser's own menu never shows; a component that handles the
// event itself (preventDefault) keeps it, and on a writable text field the frame offers
// copy, cut, paste, select all and undo at the pointer. Feature views open their own item
// lists through `openContextMenu`; the frame draws the open menu (app/ContextMenu.tsx).
import { create } from 'zustand';
import { t } from '../i18n';

export interface MenuItem {
  id: string;
  label: string;
  shortcut?: string;
  disabled?: boolean;
  separator?: boolean;
  /** Drawn in the danger colour (an item that destroys something). */
  danger?: boolean;
  run?: () => void | Promise<void>;
}

interface MenuState {
  open: boolean;
  x: number;
  y: number;
  items: MenuItem[];
}

export const useContextMenu = create<MenuState>(() => ({ open: false, x: 0, y: 0, items: [] }));

export function openContextMenu(x: number, y: number, items: MenuItem[]): void {
  useContextMenu.setState({ open: true, x, y, items });
}

export function closeContextMenu(): void {
  if (useContextMenu.getState().open) useContextMenu.setState({ open: false, items: [] });
}

type TextField = HTMLInputElement | HTMLTextAreaElement;
const TEXT_INPUT_TYPES = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number', '']);

/** The writable text element an event target belongs to, or null. */
export function editableTarget(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const el = target.closest('input, textarea, [contenteditable]') as HTMLElement | null;
  if (!el) return null;
  if (el instanceof HTMLInputElement) {
    if (!TEXT_INPUT_TYPES.has(el.type) || el.disabled || el.readOnly) return null;
    return el;
  }
  if (el instanceof HTMLTextAreaElement) return el.disabled || el.readOnly ? null : el;
  return el.isContentEditable ? el : null;
}

function isTextField(el: HTMLElement): el is TextField {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
}

function selectedText(el: HTMLElement): string {
  if (isTextField(el)) {
    const a = el.selectionStart ?? 0;
    const b = el.selectionEnd ?? 0;
    return el.value.slice(Math.min(a, b), Math.max(a, b));
  }
  return window.getSelection()?.toString() ?? '';
}

/** Inserts text at the field's selection and tells the field's listeners about it. */
export function insertAtSelection(el: HTMLElement, text: string): void {
  el.focus();
  if (isTextField(el)) {
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? start;
    el.setRangeText(text, start, end, 'end');
    el.dispatchEvent(new Event('input', { bubbles: true }));
    return;
  }
  document.execCommand('insertText', false, text);
}

async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    document.execCommand('copy');
  }
}

export function textFieldItems(el: HTMLElement, t: (k: string) => string): MenuItem[] {
  const hasSelection = selectedText(el).length > 0;
  return [
    { id: 'copy', label: t('menu.copy'), shortcut: 'Ctrl+C', disabled: !hasSelection, run: () => writeClipboard(selectedText(el)) },
    {
      id: 'cut',
      label: t('menu.cut'),
      shortcut: 'Ctrl+X',
      disabled: !hasSelection,
      run: async () => {
        await writeClipboard(selectedText(el));
        insertAtSelection(el, '');
      },
    },
    {
      id: 'paste',
      label: t('menu.paste'),
      shortcut: 'Ctrl+V',
      run: async () => {
        try {
          insertAtSelection(el, await navigator.clipboard.readText());
        } catch (e) {
          console.error('clipboard read failed:', e);
        }
      },
    },
    { id: 'sep', label: '', separator: true },
    {
      id: 'selectAll',
      label: t('menu.selectAll'),
      shortcut: 'Ctrl+A',
      run: () => {
        el.focus();
        if (isTextField(el)) el.select();
        else document.execCommand('selectAll');
      },
    },
    {
      id: 'undo',
      label: t('menu.undo'),
      shortcut: 'Ctrl+Z',
      run: () => {
        el.focus();
        document.execCommand('undo');
      },
    },
  ];
}

/** Installs the window-level handler; returns its remover. */
export function installTextContextMenu(): () => void {
  const onContext = (e: MouseEvent) => {
    if (e.defaultPrevented) return;
    e.preventDefault();
    const el = editableTarget(e.target);
    if (!el) {
      closeContextMenu();
      return;
    }
    openContextMenu(e.clientX, e.clientY, textFieldItems(el, t));
  };
  window.addEventListener('contextmenu', onContext);
  return () => window.removeEventListener('contextmenu', onContext);
}
