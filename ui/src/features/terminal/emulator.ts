// One terminal emulator and the element it lives in: opened once its container is big
// enough, fitted after two frames, refitted at most once a frame, its theme following the
// window's. The element can be parked off-screen and put back without losing its screen.
import { Terminal, type ITheme } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import '@xterm/xterm/css/xterm.css';
import { openLinkOutside } from '../../services/openLink';
import { openContextMenu, type MenuItem } from '../../services/contextMenu';
import { t } from '../../i18n';
import { openBrowserTab } from '../browser/store';
import { navigableUrl } from '../browser/model';
import { sizeToSend } from './codec';

export type Size = { cols: number; rows: number };

const ANSI = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'] as const;
const ANSI_DEFAULTS = ['#1d1a16', '#e15147', '#46b976', '#e7c979', '#50a5e2', '#aa7edd', '#4fb8b0', '#e6dfd1'];
const BRIGHT_DEFAULTS = ['#6b6258', '#f07a70', '#6fd69a', '#f6d98a', '#7fbdf0', '#c6a2ee', '#7fd6cf', '#ffffff'];

/** The theme's colours as the emulator takes them. */
export function themeFromCss(style: CSSStyleDeclaration, transparent: boolean): ITheme {
  const v = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  const theme: Record<string, string> = {
    background: v(transparent ? '--surface' : '--sub-inset', '#181613'),
    foreground: v('--fg', '#e6dfd1'),
    cursor: v('--accent', '#c9a24a'),
    selectionBackground: 'rgba(201,162,74,0.35)',
  };
  ANSI.forEach((name, i) => {
    theme[name] = ANSI_DEFAULTS[i] ?? '#888888';
    theme[`bright${name.charAt(0).toUpperCase()}${name.slice(1)}`] = BRIGHT_DEFAULTS[i] ?? '#888888';
  });
  return theme as ITheme;
}

let parking: HTMLDivElement | null = null;
function parkingLot(): HTMLDivElement {
  if (!parking) {
    parking = document.createElement('div');
    parking.style.cssText = 'position:fixed;left:-10000px;top:-10000px;width:800px;height:600px;overflow:hidden';
    parking.setAttribute('aria-hidden', 'true');
    document.body.appendChild(parking);
  }
  return parking;
}

/** A plain click shows the page in an in-app tab when one can; Ctrl or Meta, or any other address, goes outside. */
export function openLink(uri: string, outside: boolean): void {
  if (!outside && navigableUrl(uri)) {
    openBrowserTab(uri);
    return;
  }
  void openLinkOutside(uri);
}

type Press = { button: number; x: number; y: number };

/** Whether a mouse-up on a link is a click that opens it: the primary button released where it
 *  was pressed. A right click shows the link's menu and a drag selects text; neither opens it. */
export function isLinkClick(down: Press | null, up: Press): boolean {
  if (!down || down.button !== 0 || up.button !== 0) return false;
  return Math.abs(up.x - down.x) <= 3 && Math.abs(up.y - down.y) <= 3;
}

/** The context menu of a link: copy the selection (when there is one), copy the address, open it. */
export function linkMenu(uri: string, selection: string): MenuItem[] {
  const items: MenuItem[] = [];
  if (selection) items.push({ id: 'copySelection', label: t('terminal.copySelection'), run: () => navigator.clipboard.writeText(selection) });
  items.push({ id: 'copyLink', label: t('terminal.copyLink'), run: () => navigator.clipboard.writeText(uri) });
  if (navigableUrl(uri)) items.push({ id: 'openInSidebar', label: t('terminal.openInSidebar'), run: () => void openBrowserTab(uri) });
  items.push({ id: 'openInBrowser', label: t('terminal.openInBrowser'), run: () => openLink(uri, true) });
  return items;
}

/**
 * A blinking cursor redraws twice a second; after this long without input it keeps still, as
 * terminals and editors do, and the next key starts it again.
 */
export const BLINK_IDLE_MS = 5000;

export class TermHost {
  readonly el: HTMLDivElement;
  readonly term: Terminal;
  private readonly fit = new FitAddon();
  private observer: ResizeObserver | null = null;
  private frame = 0;
  private opened = false;
  private lastSent: Size | null = null;
  private onSize: ((s: Size) => void) | null = null;
  private readonly transparent: boolean;
  private focusOnOpen = false;
  private blinkWanted = true;
  private blinkTimer: ReturnType<typeof setTimeout> | null = null;
  private refocusing = false;
  disposed = false;

  constructor(opts: { transparent: boolean }) {
    this.transparent = opts.transparent;
    this.el = document.createElement('div');
    this.el.className = 'term-host';
    this.term = new Terminal({
      fontFamily: 'Consolas, "Cascadia Code", "JetBrains Mono", ui-monospace, monospace',
      fontSize: 13,
      lineHeight: 1.3,
      cursorBlink: false,
      allowTransparency: opts.transparent,
      theme: themeFromCss(getComputedStyle(document.documentElement), opts.transparent),
    });
    this.term.loadAddon(this.fit);
    this.term.onData(() => this.stir());
    // A key makes the input field writable again before it is typed into.
    this.el.addEventListener('keydown', () => this.stir(), true);
    this.el.addEventListener('compositionstart', () => this.stir(), true);
    // The field is focused again below only to restart its caret: the terminal and its
    // program (focus reports) must not see that as the terminal losing the keyboard.
    for (const kind of ['blur', 'focus', 'focusout', 'focusin']) {
      this.el.addEventListener(kind, (e) => this.refocusing && e.stopImmediatePropagation(), true);
    }
    this.term.loadAddon(
      new WebLinksAddon(
        (e, uri) => {
          if (isLinkClick(this.press, { button: e.button, x: e.clientX, y: e.clientY })) openLink(uri, e.ctrlKey || e.metaKey);
        },
        {
          hover: (_e, uri) => {
            this.hoveredLink = uri;
          },
          leave: () => {
            this.hoveredLink = null;
          },
        },
      ),
    );
    // The window's own shortcut for the terminal panel must reach the window from inside a
    // terminal too, or the panel could not be closed from the keyboard it holds.
    this.term.attachCustomKeyEventHandler((e) => !(e.type === 'keydown' && e.ctrlKey && !e.metaKey && (e.key === '`' || e.code === 'Backquote')));
    // Seen before the emulator's own handlers: the link is opened on the release only when
    // this press was a plain click.
    this.el.addEventListener(
      'mousedown',
      (e) => {
        this.press = { button: e.button, x: e.clientX, y: e.clientY };
      },
      { capture: true },
    );
    this.el.addEventListener('contextmenu', (e) => {
      if (!this.hoveredLink) return;
      e.preventDefault();
      openContextMenu(e.clientX, e.clientY, linkMenu(this.hoveredLink, this.term.getSelection()));
    });
  }

  private hoveredLink: string | null = null;
  private press: Press | null = null;

  /** Puts the element into `container`; `ready` gets the first fitted size once it is opened. */
  mount(container: HTMLElement, ready: (s: Size) => void): void {
    container.appendChild(this.el);
    this.stir();
    this.observer?.disconnect();
    this.observer = new ResizeObserver(() => this.layout(container, ready));
    this.observer.observe(container);
    this.layout(container, ready);
  }

  /** Size changes after the first: at most one fit a frame, reported only when they differ. */
  onResize(h: (s: Size) => void): void {
    this.onSize = h;
  }

  /** Gives the terminal the keyboard, once it is open if it is not yet. */
  focus(): void {
    if (this.disposed) return;
    if (this.opened) this.term.focus();
    else this.focusOnOpen = true;
  }

  park(): void {
    this.observer?.disconnect();
    this.observer = null;
    // Out of sight, the cursor keeps still.
    this.still();
    parkingLot().appendChild(this.el);
  }

  /** Whether the cursor may blink at all (a terminal nobody sees keeps still). */
  setBlink(wanted: boolean): void {
    this.blinkWanted = wanted;
    if (wanted) this.stir();
    else this.still();
  }

  /** Input: the cursor blinks again, until the terminal has been left alone a while. */
  private stir(): void {
    if (this.disposed || !this.blinkWanted) return;
    if (this.blinkTimer !== null) clearTimeout(this.blinkTimer);
    this.blinkTimer = setTimeout(() => this.still(), BLINK_IDLE_MS);
    if (!this.term.options.cursorBlink) this.term.options.cursorBlink = true;
    this.caret(true);
  }

  private still(): void {
    if (this.blinkTimer !== null) clearTimeout(this.blinkTimer);
    this.blinkTimer = null;
    if (this.term.options.cursorBlink) this.term.options.cursorBlink = false;
    this.caret(false);
  }

  /**
   * The hidden input field's own caret: the browser blinks it, redrawing the page twice a
   * second for as long as the field has the focus, unless the field is read-only. A field
   * that changes to read-only keeps blinking until it is focused again.
   */
  private caret(live: boolean): void {
    const field = this.term.textarea;
    if (!field || field.readOnly === !live) return;
    field.readOnly = !live;
    if (live || document.activeElement !== field) return;
    this.refocusing = true;
    try {
      field.blur();
      field.focus({ preventScroll: true });
    } finally {
      this.refocusing = false;
    }
  }

  refreshTheme(): void {
    this.term.options.theme = themeFromCss(getComputedStyle(document.documentElement), this.transparent);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.still();
    this.observer?.disconnect();
    cancelAnimationFrame(this.frame);
    this.term.dispose();
    this.el.remove();
  }

  private layout(container: HTMLElement, ready: (s: Size) => void): void {
    if (this.disposed) return;
    const r = container.getBoundingClientRect();
    if (r.width < 20 || r.height < 20) return;
    if (!this.opened) {
      this.opened = true;
      this.term.open(this.el);
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          if (this.disposed) return;
          this.fit.fit();
          this.lastSent = { cols: this.term.cols, rows: this.term.rows };
          if (this.focusOnOpen) this.term.focus();
          this.focusOnOpen = false;
          ready(this.lastSent);
        }),
      );
      return;
    }
    cancelAnimationFrame(this.frame);
    this.frame = requestAnimationFrame(() => {
      if (this.disposed) return;
      this.fit.fit();
      const next = sizeToSend(this.lastSent, { cols: this.term.cols, rows: this.term.rows });
      if (next) {
        this.lastSent = next;
        this.onSize?.(next);
      }
    });
  }
}
