import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../services/store';
import { useT } from '../i18n/useT';
import { CARD_H, CARD_W, CHAPTERS, placeCard, placeClear, shadeCells, type Gate, type Rect } from '../services/tour';
import { openExampleWorkspace } from '../services/actions';
import { taskViews } from '../services/taskViews';
import * as P from '../services/panes';
import { openTourFile, openTourFileTree } from './tourActions';
import { followLayout } from './tourFollow';

function findAnchor(anchor: string | null): HTMLElement | null {
  if (!anchor) return null;
  // With several panes, the one the user works in holds the element meant.
  // Only a drawn element can be pointed at: one in a hidden view has an empty box.
  const all = Array.from(document.querySelectorAll<HTMLElement>(`[data-tour="${CSS.escape(anchor)}"]`)).filter((x) => {
    const r = x.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  });
  const el = all.find((x) => x.closest('[data-testid="pane"].selected')) ?? all[0];
  if (!el) return null;
  if ((el as HTMLButtonElement).disabled || el.getAttribute('aria-disabled') === 'true') return null;
  return el;
}

/**
 * What the paused card's text sends the user to, in the pane they work in: the buttons of the
 * conversation's notes (open the model providers, log in) and the composer to send again with.
 */
function pausedControls(): HTMLElement[] {
  const pane = document.querySelector('[data-testid="pane"].selected') ?? document;
  return Array.from(pane.querySelectorAll<HTMLElement>('.row-note-actions button, [data-testid="composer-input"], [data-testid="send"]'));
}

function workingPane(): HTMLElement | null {
  return document.querySelector<HTMLElement>('[data-testid="pane"].selected');
}

const pad = (r: Rect, by: number): Rect => ({ left: r.left - by, top: r.top - by, width: r.width + 2 * by, height: r.height + 2 * by });

function isEditable(el: Element): boolean {
  return !!el.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]');
}

/** Reads the counter a gate watches. */
function gateCount(gate: Exclude<Gate, 'turn-ended'>): number {
  const s = useApp.getState();
  if (gate === 'workspace-opened') return s.workspaces.length;
  if (gate === 'task-created') return s.allTasks().length;
  // A draft pane the user opened, or a task made some other way.
  if (gate === 'draft-opened') return P.leaves(s.paneLayout).filter((l) => l.content.kind === 'draft').length + s.allTasks().length;
  return s.tourSaveTick;
}

/**
 * Follows the user turns that start after it is called: `ended` hears each one's end, with
 * whether it failed (its last row an error, or the task's status one).
 */
function watchTurns(ended: (failed: boolean) => void): () => void {
  let seen = useApp.getState().tourTurnTick;
  let task: number | null = null;
  const check = () => {
    const st = useApp.getState();
    if (st.tourTurnTick !== seen) {
      seen = st.tourTurnTick;
      task = st.tourTurnTaskId;
    }
    if (task === null) return;
    const view = taskViews.getState().views[task];
    if ((view?.runState ?? 'idle') !== 'idle') return;
    const last = view?.rows[view.rows.length - 1];
    const failed = last?.kind === 'error' || st.findTask(task)?.status === 'error';
    task = null;
    ended(failed);
  };
  const stopApp = useApp.subscribe(check);
  const stopViews = taskViews.subscribe(check);
  return () => {
    stopApp();
    stopViews();
  };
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
  // A first message that failed pauses the tour on the error: the window is the user's again
  // (the error row's buttons, the settings page they open) until a turn ends well or the user
  // resumes.
  const [paused, setPaused] = useState(false);
  useEffect(() => setPaused(false), [s.tourOpen, step]);
  const [pausedAt, setPausedAt] = useState<{ left: number; top: number } | null>(null);

  // The paused card keeps clear of what it names, wherever the window's layout puts them.
  useLayoutEffect(() => {
    if (!s.tourOpen || !paused) return;
    const update = () => {
      const controls = pausedControls();
      const card = cardRef.current;
      const size = card ? { width: card.offsetWidth, height: card.offsetHeight } : { width: CARD_W, height: CARD_H };
      const boxes = controls.map((el) => el.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0);
      const work = workingPane();
      const next = placeClear(boxes, size, { width: window.innerWidth, height: window.innerHeight }, work?.getBoundingClientRect() ?? null);
      setPausedAt((old) => (old && old.left === next.left && old.top === next.top ? old : next));
      return work ? [work, ...controls] : controls;
    };
    return followLayout(update, () => document.querySelector('.tour-overlay'));
  }, [s.tourOpen, paused]);

  // The tour's keys work wherever the focus is, except inside a text field the user is typing
  // in (the composer of the "send a message" step) or another dialog; Escape always leaves.
  useEffect(() => {
    if (!s.tourOpen || paused) return;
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
      // A picker's panel opened from the element pointed at lives at the top of the page.
      if (!card || !target || card.contains(target) || target.closest('.modal-backdrop, .model-picker-panel')) return;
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
  }, [s.tourOpen, paused]);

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
    if (a.kind === 'openFileTree') void openTourFileTree();
    if (a.kind === 'openFile') void openTourFile(a.edit);
  }, [s.tourOpen, step]);

  // Gates: move on once the counter rises above its value when the step was shown; the turn
  // gate once a turn ends well, pausing on one that fails.
  useEffect(() => {
    if (!s.tourOpen || !step?.gate) return;
    const gate = step.gate;
    if (gate === 'turn-ended') {
      return watchTurns((failed) => {
        setPaused(failed);
        if (!failed) useApp.getState().nextStep();
      });
    }
    const base = gateCount(gate);
    let done = false;
    return useApp.subscribe(() => {
      if (!done && gateCount(gate) > base) {
        done = true;
        useApp.getState().nextStep();
      }
    });
  }, [s.tourOpen, step]);

  // Anchor tracking: the anchor is looked up again and measured whenever the layout can have
  // moved it (see tourFollow.ts), never on a timer.
  useLayoutEffect(() => {
    if (!s.tourOpen || paused) return;
    const box = (el: HTMLElement): Rect => {
      const b = el.getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height };
    };
    const same = (a: Rect | null, b: Rect | null) =>
      a === b || (!!a && !!b && a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height);
    const update = () => {
      const el = findAnchor(step?.anchor ?? null);
      const next = el ? box(el) : null;
      setRect((old) => (same(old, next) ? old : next));
      const extra = el ? (step?.reach ?? []).map(findAnchor).filter((x): x is HTMLElement => x !== null) : [];
      setReachRects((old) => {
        const rects = extra.map(box);
        return old.length === rects.length && old.every((r, i) => same(r, rects[i]!)) ? old : rects;
      });
      return [el, ...extra].filter((x): x is HTMLElement => x !== null);
    };
    findAnchor(step?.anchor ?? null)?.scrollIntoView({ block: 'center', inline: 'center' });
    const stop = followLayout(update, () => document.querySelector('.tour-overlay'));
    cardRef.current?.focus();
    return stop;
  }, [s.tourOpen, step, s.view, paused]);

  if (!s.tourOpen || !chapter || !step) return null;
  if (paused) {
    return (
      <div className="tour-overlay" data-testid="tour" data-paused="">
        <div ref={cardRef} className="tour-card tour-paused" role="status" data-testid="tour-paused" style={pausedAt ?? undefined}>
          <h3>{t('onboarding.paused.title')}</h3>
          <p>{t('onboarding.paused.body')}</p>
          <div className="tour-meta">
            {t(chapter.titleKey)} · {s.tourPosition.stepIndex + 1}/{chapter.steps.length}
          </div>
          <div className="tour-buttons">
            <button className="btn" data-testid="tour-exit" onClick={() => s.endTour()}>
              {t('onboarding.nav.exit')}
            </button>
            <span className="spacer" />
            <button className="btn-primary" data-testid="tour-resume" onClick={() => setPaused(false)}>
              {t('onboarding.paused.resume')}
            </button>
          </div>
        </div>
      </div>
    );
  }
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
