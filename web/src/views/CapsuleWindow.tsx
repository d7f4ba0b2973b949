import { useEffect, useRef, useState } from "react";
import { listen } from "../host";

const WAVE_BARS = [0, 1, 2, 3, 4];
const DOTS = [0, 1, 2];

// The wave's frames a second. Every frame the engine draws costs the web
// process a full trip through its software pipeline, and at this size the
// eye does not tell 30 from 60: the bars' animations stay paused and one
// timer moves them all to the same moment of their (staggered) cycles.
const WAVE_FPS = 30;
const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

function prefersStill(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(REDUCED_MOTION).matches;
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

  // Only while the wave shows: at rest, hidden, in another phase or with
  // reduced motion (no animations then) no timer runs.
  useEffect(() => {
    if (phase !== "recording" || hidden || still) return;
    // Asked each frame, not kept: a style change replaces the animations.
    const bars = () =>
      Array.from(wave.current?.children ?? []).flatMap((bar) =>
        typeof bar.getAnimations === "function" ? bar.getAnimations() : [],
      );
    const first = bars();
    if (first.length === 0) return;
    // Paused animations keep their time, so the same phase again, or the
    // window shown again, carries on where the wave was.
    const origin = performance.now() - Number(first[0].currentTime ?? 0);
    const step = () => {
      const t = performance.now() - origin;
      for (const a of bars()) a.currentTime = t;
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
            <span key={i} className="capsule-wave__bar" style={{ animationDelay: `${i * 0.08}s` }} />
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
