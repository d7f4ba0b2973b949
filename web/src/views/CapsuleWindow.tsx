import { useEffect, useState } from "react";
import { listen } from "../host";

const WAVE_BARS = [0, 1, 2, 3, 4];
const DOTS = [0, 1, 2];

// Mirrors the recording state the core sends; it asks for nothing and
// starts at rest.
export function CapsuleWindow() {
  const [phase, setPhase] = useState("idle");
  const [hidden, setHidden] = useState(() => document.visibilityState === "hidden");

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

  return (
    <div className="overlay-root" data-hidden={hidden ? "" : undefined}>
      <div className="capsule" role="status" aria-live="polite" data-phase={phase}>
        <div className="capsule-wave" aria-hidden="true">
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
