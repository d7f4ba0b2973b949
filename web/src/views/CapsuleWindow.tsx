import { useEffect, useRef, useState } from "react";
import { listen } from "../host";

const WAVE_BARS = [0, 1, 2, 3, 4];
const DOTS = [0, 1, 2];

// The wave's key frames: each bar's cycle, how late each bar starts it, its
// low and high ends (0 % and 100 %, then 50 %), eased in and out between them.
const WAVE_CYCLE_MS = 850;
const WAVE_LAG_MS = 80;
const WAVE_LOW = { scale: 0.28, opacity: 0.55 };
const WAVE_HIGH = { scale: 1, opacity: 1 };

// The wave's frames a second. Every frame the engine draws costs the web
// process a full trip through its software pipeline, and at this size the
// eye does not tell 30 from 60.
const WAVE_FPS = 30;
const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

function prefersStill(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(REDUCED_MOTION).matches;
}

// The "ease-in-out" curve, cubic-bezier(.42, 0, .58, 1): y for x, by
// bisection on the curve's parameter (x grows with it).
function easeInOut(x: number): number {
  const at = (a: number, b: number, t: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i++) {
    const mid = (lo + hi) / 2;
    if (at(0.42, 0.58, mid) < x) lo = mid;
    else hi = mid;
  }
  return at(0, 1, (lo + hi) / 2);
}

// A bar's transform and opacity at a moment of the wave; before its lag has
// passed it stands unanimated, as a delayed animation leaves it.
function barAt(ms: number, bar: number): { transform: string; opacity: string } {
  const t = ms - bar * WAVE_LAG_MS;
  if (t < 0) return { transform: "", opacity: "" };
  const p = (t % WAVE_CYCLE_MS) / WAVE_CYCLE_MS;
  const k = p < 0.5 ? easeInOut(p / 0.5) : 1 - easeInOut((p - 0.5) / 0.5);
  const scale = WAVE_LOW.scale + (WAVE_HIGH.scale - WAVE_LOW.scale) * k;
  const opacity = WAVE_LOW.opacity + (WAVE_HIGH.opacity - WAVE_LOW.opacity) * k;
  return { transform: `scaleY(${scale.toFixed(4)})`, opacity: opacity.toFixed(4) };
}

// Mirrors the recording state the core sends; it asks for nothing and
// starts at rest.
export function CapsuleWindow() {
  const [phase, setPhase] = useState("idle");
  const [hidden, setHidden] = useState(() => document.visibilityState === "hidden");
  const [still, setStill] = useState(prefersStill);
  const wave = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const release = listen<{ phase?: unknown }>("capsule:phase", ({ payload }) => {
      const next = payload?.phase;
      setPhase(typeof next === "string" ? next : "idle");
    });
    return () => {
      release.then((unlisten) => unlisten());
    };
  }, []);

  // A hidden window draws nothing, so nothing in it needs to move.
  useEffect(() => {
    const follow = () => setHidden(document.visibilityState === "hidden");
    document.addEventListener("visibilitychange", follow);
    return () => document.removeEventListener("visibilitychange", follow);
  }, []);

  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(REDUCED_MOTION);
    const follow = () => setStill(query.matches);
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, []);

  // How far the wave has run. Kept across phases and hiding, so the same
  // phase again, or the window shown again, carries on where the wave was.
  const waveMs = useRef(0);

  // Only while the wave shows: at rest, hidden, in another phase or with
  // reduced motion (bars stand still then) no timer runs. The timer sets the
  // bars' styles itself rather than moving animations: with no animation
  // alive the engine has nothing to wake for between two of its frames.
  useEffect(() => {
    const bars = wave.current?.children;
    if (!bars) return;
    const show = (i: number, look: { transform: string; opacity: string }) => {
      const style = (bars[i] as HTMLElement).style;
      style.transform = look.transform;
      style.opacity = look.opacity;
    };
    // The style sheet's still bars, not the moment the wave stopped at.
    if (still) for (let i = 0; i < bars.length; i++) show(i, { transform: "", opacity: "" });
    if (phase !== "recording" || hidden || still) return;
    const origin = performance.now() - waveMs.current;
    const step = () => {
      waveMs.current = performance.now() - origin;
      for (let i = 0; i < bars.length; i++) show(i, barAt(waveMs.current, i));
    };
    step();
    const timer = window.setInterval(step, 1000 / WAVE_FPS);
    return () => window.clearInterval(timer);
  }, [phase, hidden, still]);

  return (
    <div className="overlay-root" data-hidden={hidden ? "" : undefined}>
      <div className="capsule" role="status" aria-live="polite" data-phase={phase}>
        <div className="capsule-wave" aria-hidden="true" ref={wave}>
          {WAVE_BARS.map((i) => (
            <span key={i} className="capsule-wave__bar" />
          ))}
        </div>
        <div className="capsule-dots" aria-hidden="true">
          {DOTS.map((i) => (
            <span key={i} className="capsule-dots__dot" style={{ animationDelay: `${i * 0.16}s` }} />
          ))}
        </div>
      </div>
    </div>
  );
}
