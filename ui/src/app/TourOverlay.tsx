import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../services/store';
import { useT } from '../i18n/useT';
import { CHAPTERS, placeCard, shadeCells, type Rect } from '../services/tour';
import { openExampleWorkspace } from '../services/actions';

function findAnchor(anchor: string | null): HTMLElement | null {
  if (!anchor) return null;
  // With several panes, the one the user works in holds the element meant.
  const all = Array.from(document.querySelectorAll<HTMLElement>(`[data-tour="${CSS.escape(anchor)}"]`));
  const el = all.find((x) => x.closest('[data-testid="pane"].selected')) ?? all[0];
  if (!el) return null;
  if ((el as HTMLButtonElement).disabled || el.getAttribute('aria-disabled') === 'true') return null;
  return el;
}

const pad = (r: Rect, by: number): Rect => ({ left: r.left - by, top: r.top - by, width: r.width + 2 * by, height: r.height + 2 * by });

function isEditable(el: Element): boolean {
  return !!el.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]');
}

/** Reads the counter a gate watches. */
function gateCount(gate: string): number {
  const s = useApp.getState();
  if (gate === 'workspace-opened') return s.workspaces.length;
  if (gate === 'task-created') return s.allTasks().length;
  if (gate === 'message-sent') return s.tourTurnTick;
  return s.tourSaveTick;
}

export function TourOverlay(): ReactNode {
  const t = useT();
  const s = useApp();
  const cardRef = useRef<HTMLDivElement>(null);
  const [rect, setRect] = useState<Rect | null>(null);
  const [reachRects, setReachRects] = useState<Rect[]>([]);
  const chapter = CHAPTERS[s.tourPosition.chapterIndex];
  const step = chapter?.steps[s.tourPosition.stepIndex];
  const anchorRef = useRef<string | null>(null);
  anchorRef.current = step?.anchor ?? null;
  const reachRef = useRef<string[]>([]);
  reachRef.current = step?.reach ?? [];

  // The tour's keys work wherever the focus is, except inside a text field the user is typing
  // in (the composer of the "send a message" step) or another dialog; Escape always leaves.
  useEffect(() => {
    if (!s.tourOpen) return;
    const onKey = (e: KeyboardEvent) => {
      const st = useApp.getState();
      const target = e.target instanceof Element ? e.target : null;
      const inCard = !!target && !!cardRef.current?.contains(target);
      if (e.key === 'Escape') {
        if (target?.closest('.modal-backdrop')) return;
        st.endTour();
      } else if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft' && e.key !== 'Enter') {
        return;
      } else if (!inCard && target && (isEditable(target) || target.closest('.modal-backdrop'))) {
        return;
      } else if (e.key === 'ArrowRight') st.nextStep();
      else if (e.key === 'ArrowLeft') st.prevStep();
      else if (e.target instanceof HTMLButtonElement && inCard) return; // the focused button acts itself
      else if (!e.isComposing) st.nextStep();
      e.preventDefault();
      e.stopPropagation();
    };
    // Focus belongs to the card. Only the element pointed at (reachable through the cut-out) or
    // a dialog opened from it may take it; anything else that grabs it (a composer focusing
    // itself as it mounts) hands it back.
    const onFocusIn = (e: FocusEvent) => {
      const card = cardRef.current;
      const target = e.target instanceof Element ? e.target : null;
      if (!card || !target || card.contains(target) || target.closest('.modal-backdrop')) return;
      const anchor = findAnchor(anchorRef.current);
      if (anchor && anchor.contains(target)) return;
      if (reachRef.current.some((name) => findAnchor(name)?.contains(target))) return;
      card.focus();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    const active = document.activeElement;
    if (cardRef.current && active instanceof Element && active !== document.body) onFocusIn({ target: active } as unknown as FocusEvent);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
    };
  }, [s.tourOpen]);

  // Step actions on enter.
  useEffect(() => {
    if (!s.tourOpen || !step?.onEnter) return;
    const st = useApp.getState();
    const a = step.onEnter;
    if (a.kind === 'openFilePanel') st.set('filePanelOpen', true);
    // The review tab belongs to the first workspace; without one there is nothing to review.
    if (a.kind === 'openReview' && st.workspaces.length > 0) useApp.setState({ filePanelOpen: true, filePanelReview: true });
    if (a.kind === 'openSettings') st.openSettings(a.category);
    if (a.kind === 'closeSettings') st.leaveSettings();
  }, [s.tourOpen, step]);

  // Gates: move on once the counter rises above its value when the step was shown.
  useEffect(() => {
    if (!s.tourOpen || !step?.gate) return;
    const gate = step.gate;
    const base = gateCount(gate);
    let done = false;
    return useApp.subscribe(() => {
      if (!done && gateCount(gate) > base) {
        done = true;
        useApp.getState().nextStep();
      }
    });
  }, [s.tourOpen, step]);

  // Anchor tracking.
  useLayoutEffect(() => {
    if (!s.tourOpen) return;
    const box = (el: HTMLElement): Rect => {
      const b = el.getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height };
    };
    const update = () => {
      const el = findAnchor(step?.anchor ?? null);
      setRect(el ? box(el) : null);
      const extra = el ? (step?.reach ?? []).map(findAnchor).filter((x): x is HTMLElement => x !== null) : [];
      setReachRects((old) => {
        const next = extra.map(box);
        return JSON.stringify(old) === JSON.stringify(next) ? old : next;
      });
    };
    findAnchor(step?.anchor ?? null)?.scrollIntoView({ block: 'center', inline: 'center' });
    update();
    const timer = setInterval(update, 300);
    window.addEventListener('resize', update);
    window.addEventListener('scroll', update, true);
    cardRef.current?.focus();
    return () => {
      clearInterval(timer);
      window.removeEventListener('resize', update);
      window.removeEventListener('scroll', update, true);
    };
  }, [s.tourOpen, step, s.view]);

  if (!s.tourOpen || !chapter || !step) return null;
  const isFirst = s.tourPosition.chapterIndex === 0 && s.tourPosition.stepIndex === 0;
  const isLast =
    s.tourMode === 'single' ? s.tourPosition.stepIndex === chapter.steps.length - 1 : s.tourPosition.chapterIndex === CHAPTERS.length - 1 && s.tourPosition.stepIndex === chapter.steps.length - 1;
  const win = { width: window.innerWidth, height: window.innerHeight };
  const pos = rect ? placeCard(rect, win) : { left: (win.width - 340) / 2, top: (win.height - 210) / 2 };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'Tab') {
      const buttons = [...(cardRef.current?.querySelectorAll<HTMLButtonElement>('button:not([disabled])') ?? [])];
      if (buttons.length === 0) return;
      e.preventDefault();
      const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = e.shiftKey ? (i <= 0 ? buttons.length - 1 : i - 1) : (i + 1) % buttons.length;
      buttons[next]!.focus();
    }
  };

  return (
    <div className="tour-overlay" role="dialog" aria-modal="true" data-testid="tour" onKeyDown={onKey}>
      {rect ? (
        <>
          <div
            className="tour-cutout"
            style={{ left: rect.left - 6, top: rect.top - 6, width: rect.width + 12, height: rect.height + 12 }}
          />
          {reachRects.map((r, i) => (
            <div key={i} className="tour-reach" data-testid="tour-reach" style={{ left: r.left - 4, top: r.top - 4, width: r.width + 8, height: r.height + 8 }} />
          ))}
          {/* Everything but the holes is dimmed and takes the pointer: what they show stays usable. */}
          {shadeCells([pad(rect, 6), ...reachRects.map((r) => pad(r, 4))], win).map((c, i) => (
            <div key={`b${i}`} className="tour-block" style={{ left: c.left, top: c.top, width: c.width, height: c.height }} />
          ))}
        </>
      ) : (
        <div className="tour-dim" />
      )}
      <div ref={cardRef} tabIndex={-1} className="tour-card" style={{ left: pos.left, top: pos.top }}>
        <h3>{t(`onboarding.step.${step.key}.title`)}</h3>
        <p>{t(`onboarding.step.${step.key}.body`)}</p>
        {step.action === 'openExampleWorkspace' ? (
          <button className="btn" onClick={() => void openExampleWorkspace()}>
            {t('onboarding.action.openExampleWorkspace')}
          </button>
        ) : null}
        <div className="tour-meta">
          {t(chapter.titleKey)} · {s.tourPosition.stepIndex + 1}/{chapter.steps.length}
        </div>
        <div className="tour-buttons">
          <button className="btn" data-testid="tour-exit" onClick={() => s.endTour()}>
            {t('onboarding.nav.exit')}
          </button>
          <span className="spacer" />
          <button className="btn" disabled={isFirst} onClick={() => s.prevStep()}>
            {t('onboarding.nav.prev')}
          </button>
          <button className="btn-primary" title={step.gate ? t('onboarding.nav.skipTitle') : undefined} onClick={() => s.nextStep()}>
            {isLast ? t('onboarding.nav.done') : step.gate ? t('onboarding.nav.skip') : t('onboarding.nav.next')}
          </button>
        </div>
      </div>
    </div>
  );
}
