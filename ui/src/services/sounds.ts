// The two chimes: short sine tones on one shared audio context.
let ctx: AudioContext | null = null;

function context(): AudioContext | null {
  if (ctx) return ctx;
  const C = (window as unknown as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!C) return null;
  try {
    ctx = new C();
  } catch {
    return null;
  }
  return ctx;
}

export type Tone = { freq: number; start: number; end: number };
export const SUCCESS_TONES: Tone[] = [
  { freq: 523.25, start: 0, end: 0.12 },
  { freq: 659.25, start: 0.12, end: 0.3 },
];
export const ERROR_TONES: Tone[] = [
  { freq: 440, start: 0, end: 0.14 },
  { freq: 329.63, start: 0.14, end: 0.36 },
];

export function playChime(tones: Tone[], enabled: boolean): void {
  if (!enabled) return;
  const c = context();
  if (!c) return;
  if (c.state === 'suspended') void c.resume().catch(() => {});
  const t0 = c.currentTime;
  for (const tone of tones) {
    const osc = c.createOscillator();
    const gain = c.createGain();
    osc.type = 'sine';
    osc.frequency.value = tone.freq;
    const start = t0 + tone.start;
    const end = t0 + tone.end;
    gain.gain.setValueAtTime(0, start);
    gain.gain.linearRampToValueAtTime(0.18, start + 0.01);
    gain.gain.setValueAtTime(0.18, end - 0.03);
    gain.gain.linearRampToValueAtTime(0, end);
    osc.connect(gain).connect(c.destination);
    osc.start(start);
    osc.stop(end + 0.02);
  }
}

// The first audio context of a page starts the browser's audio output, which holds the main
// thread for tens of milliseconds; made at the end of a turn, that pause lands while the
// window is busiest. The shared context is made once the page is idle after start-up and
// suspended at once (a chime resumes it), so nothing plays or holds the device meanwhile.
export function prepareChimes(): void {
  const w = window as unknown as { requestIdleCallback?: (f: () => void, o?: { timeout: number }) => number };
  if (typeof w.requestIdleCallback !== 'function') return;
  w.requestIdleCallback(
    () => {
      if (ctx) return;
      const c = context();
      if (c && c.state === 'running') void c.suspend?.().catch(() => {});
    },
    { timeout: 5000 },
  );
}
