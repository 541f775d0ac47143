// The pop-up pickers of the task bars: a button that opens a panel beside it, and the model
// picker built on it, which lists a family's own choices and its providers' models in groups,
// with a search field. The provider list is the page's one copy (services/providers); opening
// the panel asks for a fresh one, so a provider changed elsewhere shows without a reload.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useT } from '../../i18n/useT';
import { reloadProviders, useProviderList } from '../../services/providers';
import { choiceKey, type ModelChoice, type ModelGroup } from './modelChoices';
import './picker.css';

/** Where an open panel goes in the window: its left edge, one vertical edge, its height limit. */
export interface PanelPlace {
  left: number;
  width: number;
  /** Below the button: the panel's top; above it: the panel's bottom, from the window's foot. */
  top?: number;
  bottom?: number;
  maxHeight: number;
}

const PANEL_W = 320;
const PANEL_H = 360;
const PANEL_GAP = 4;
const WINDOW_EDGE = 8;

/**
 * The panel below the button when it fits there, else on the side with more room, as tall as
 * that side allows; moved left as far as needed to stay inside the window.
 */
export function placePanel(button: { left: number; top: number; bottom: number }, win: { width: number; height: number }): PanelPlace {
  const width = Math.min(PANEL_W, win.width - 2 * WINDOW_EDGE);
  const left = Math.max(WINDOW_EDGE, Math.min(button.left, win.width - width - WINDOW_EDGE));
  const below = win.height - button.bottom - PANEL_GAP - WINDOW_EDGE;
  const above = button.top - PANEL_GAP - WINDOW_EDGE;
  if (below >= PANEL_H || below >= above) return { left, width, top: button.bottom + PANEL_GAP, maxHeight: Math.min(PANEL_H, Math.max(0, below)) };
  return { left, width, bottom: win.height - button.top + PANEL_GAP, maxHeight: Math.min(PANEL_H, above) };
}

/**
 * A button that opens a panel beside it; a click outside or Escape closes it. The panel lives at
 * the top of the page, placed against the window rather than inside the pane, so that no pane's
 * edge cuts it and a picker at a pane's foot opens upwards.
 */
export function Picker({ label, button, testId, tour, onOpen, children }: { label: string; button: string; testId: string; tour?: string; onOpen?: () => void; children: (close: () => void) => ReactNode }): ReactNode {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<PanelPlace | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const inside = (n: Node) => !!ref.current?.contains(n) || !!panelRef.current?.contains(n);
    const down = (e: MouseEvent) => {
      if (!inside(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', down);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('mousedown', down);
      document.removeEventListener('keydown', key);
    };
  }, [open]);
  // The panel follows its button when the window or anything around the button moves.
  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    const update = (e?: Event) => {
      if (e?.target instanceof Node && panelRef.current?.contains(e.target)) return;
      const b = buttonRef.current?.getBoundingClientRect();
      if (b) setPlace(placePanel(b, { width: window.innerWidth, height: window.innerHeight }));
    };
    update();
    window.addEventListener('resize', update);
    document.addEventListener('scroll', update, true);
    return () => {
      window.removeEventListener('resize', update);
      document.removeEventListener('scroll', update, true);
    };
  }, [open]);
  return (
    <div className="model-picker setting" ref={ref} title={label} data-tour={tour}>
      <span className="muted small">{label}</span>
      <button
        ref={buttonRef}
        type="button"
        className="model-picker-button"
        data-testid={testId}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => {
          if (!open) onOpen?.();
          setOpen(!open);
        }}
      >
        {button}
      </button>
      {open && place
        ? createPortal(
            <div
              ref={panelRef}
              className="model-picker-panel"
              role="listbox"
              data-testid={`${testId}-panel`}
              data-side={place.top !== undefined ? 'below' : 'above'}
              style={{ left: place.left, width: place.width, top: place.top, bottom: place.bottom, maxHeight: place.maxHeight }}
            >
              {children(() => setOpen(false))}
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}

export function PickerItem({ on, title, description, onPick, testId, disabled }: { on?: boolean; title: string; description?: string | null; onPick?: () => void; testId?: string; disabled?: boolean }): ReactNode {
  return (
    <button type="button" role="option" aria-selected={!!on} className={`model-picker-item${on ? ' on' : ''}`} data-testid={testId} disabled={disabled} onClick={onPick}>
      <span>{title}</span>
      {description ? <span className="set-desc">{description}</span> : null}
    </button>
  );
}

export const PickerGroupTitle = ({ children }: { children: ReactNode }): ReactNode => <div className="model-picker-group">{children}</div>;

/** The loading, failure and empty notes of a provider list, or null when it has groups. */
export function ProvidersNote({ state, empty }: { state: 'loading' | 'failed' | 'ready'; empty: boolean }): ReactNode {
  const t = useT();
  if (state === 'loading') return <div className="model-picker-note">{t('settings.providers.picker.loading')}</div>;
  if (state === 'failed') return <div className="model-picker-note field-error">{t('settings.providers.picker.failed')}</div>;
  if (empty) return <div className="model-picker-note" data-testid="model-picker-none">{t('settings.providers.picker.none')}</div>;
  return null;
}

export interface ModelPickerProps {
  label: string;
  /** What the button shows, given the provider rows (a provider's name may be part of it);
   *  null while they are loading. */
  button: (list: unknown[] | null) => string;
  testId: string;
  tour?: string;
  /** The chosen provider (null: the family's own) and model, or null when nothing is chosen. */
  current: { providerId: string | null; model: string } | null;
  /** Groups that come first and need no provider list (a login's models). */
  lead?: (list: unknown[]) => ModelGroup[];
  /** The providers' groups, for the provider rows and the search text. */
  groups: (list: unknown, search: string) => ModelGroup[];
  onPick: (choice: ModelChoice) => void;
  /** Called as the panel opens, beside the fresh provider list it asks for. */
  onOpen?: () => void;
}

/** A family's model picker: its lead groups, then its providers' models, searchable. */
export function ModelPicker({ label, button, testId, tour, current, lead, groups, onPick, onOpen }: ModelPickerProps): ReactNode {
  const t = useT();
  const providers = useProviderList();
  const [search, setSearch] = useState('');
  const list = providers.state === 'ready' ? providers.list : [];
  const leading = (lead?.(list) ?? []).map((g) => ({ ...g, choices: g.choices.filter((c) => search.trim() === '' || `${g.title} ${c.model} ${c.label}`.toLowerCase().includes(search.trim().toLowerCase())) })).filter((g) => g.choices.length > 0);
  const own = providers.state === 'ready' ? groups(list, search) : [];
  const chosen = current ? choiceKey(current.providerId, current.model) : null;
  const render = (g: ModelGroup, close: () => void) => (
    <div key={`${g.id}`} data-testid="model-picker-group" data-group={g.id}>
      <PickerGroupTitle>{g.title}</PickerGroupTitle>
      {g.choices.map((c) => {
        const key = choiceKey(c.providerId, c.model);
        return (
          <PickerItem
            key={key}
            on={key === chosen}
            title={c.label}
            description={c.detail}
            testId={`${testId}-option`}
            onPick={() => {
              close();
              setSearch('');
              if (key !== chosen) onPick(c);
            }}
          />
        );
      })}
    </div>
  );
  return (
    <Picker
      label={label}
      button={button(providers.state === 'ready' ? providers.list : null)}
      testId={testId}
      tour={tour}
      onOpen={() => {
        void reloadProviders();
        onOpen?.();
      }}
    >
      {(close) => (
        <>
          <input autoFocus data-testid={`${testId}-search`} placeholder={t('settings.providers.picker.search')} aria-label={t('settings.providers.picker.search')} value={search} onChange={(e) => setSearch(e.target.value)} />
          {leading.map((g) => render(g, close))}
          <ProvidersNote state={providers.state} empty={own.length === 0 && leading.length === 0} />
          {own.map((g) => render(g, close))}
        </>
      )}
    </Picker>
  );
}
