import { useEffect, useId, useRef, useState } from "react";
import { defaultShortcut, detectPlatform, keycapLabels, recordKeyDown, recordKeyUp, type ShortcutKind } from "./keys";

const ERROR_TEXT: Record<ShortcutKind, string> = {
  polish: "Use a shortcut that includes a modifier key.",
  toggle: "That key couldn’t be read. Try another key.",
  ptt: "That key couldn’t be read. Try another key.",
  cancel: "That key couldn’t be read. Try another key.",
};

function ResetIcon() {
  return (
    <svg viewBox="0 0 14 14" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <path d="M2.5 7a4.5 4.5 0 1 0 1.4-3.3" strokeLinecap="round" />
      <path d="M3.5 1.5v2.6h2.6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function ShortcutRecorder({
  kind,
  value,
  onChange,
  showReset = true,
  name = "Set shortcut",
  row,
}: {
  kind: ShortcutKind;
  value: string;
  onChange: (value: string) => void;
  showReset?: boolean;
  // The target button's name: each row names its own, so a screen reader
  // tells the four recorders apart.
  name?: string;
  // The row's own label, so each reset button says which shortcut it resets.
  row?: string;
}) {
  const [listening, setListening] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const platform = detectPlatform();
  const change = useRef(onChange);
  change.current = onChange;

  useEffect(() => {
    if (!listening) return;
    const take = (v: string) => {
      change.current(v);
      setError(null);
      setListening(false);
    };
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const step = recordKeyDown(kind, e, platform);
      if ("value" in step) take(step.value);
      else if (step.failure === "unsupported") setError(ERROR_TEXT[kind]);
    };
    const up = (e: KeyboardEvent) => {
      if (kind !== "toggle") return;
      e.preventDefault();
      e.stopPropagation();
      const step = recordKeyUp(e);
      if ("value" in step) take(step.value);
    };
    const blur = () => setListening(false);
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("blur", blur);
    };
  }, [listening, kind, platform]);

  const labels = keycapLabels(kind, value, platform);
  const fallback = defaultShortcut(kind, platform);
  const describedBy = useId();
  return (
    <div className="shortcut-recorder">
      <div className="shortcut-recorder-row">
        {showReset && !listening && value !== fallback && (
          <button
            type="button"
            className="shortcut-recorder-icon-btn"
            title="Reset to default"
            aria-label={row ? `Reset ${row} to default` : "Reset to default"}
            onClick={() => {
              setError(null);
              onChange(fallback);
            }}
          >
            <ResetIcon />
          </button>
        )}
        <button
          type="button"
          className={`shortcut-recorder-target${listening ? " is-listening" : ""}`}
          aria-label={listening ? "Press any key now. Click × to cancel." : name}
          title={listening ? "Press any key now. Click × to cancel." : undefined}
          aria-describedby={listening ? undefined : describedBy}
          onClick={() => {
            setError(null);
            setListening(true);
          }}
        >
          {listening ? (
            <span className="shortcut-recorder-recording">Recording…</span>
          ) : labels.length ? (
            <span className="shortcut-keycaps">
              {labels.map((l, i) => (
                <kbd key={i} className="shortcut-keycap">
                  {l}
                </kbd>
              ))}
            </span>
          ) : (
            <span className="shortcut-recorder-placeholder">Click to set shortcut</span>
          )}
        </button>
        {listening && (
          <button
            type="button"
            className="shortcut-recorder-icon-btn"
            title="Cancel"
            aria-label="Cancel"
            onClick={() => {
              setListening(false);
              setError(null);
            }}
          >
            ×
          </button>
        )}
      </div>
      {/* The shortcut the button shows, for screen readers, as one text. */}
      <span id={describedBy} hidden>
        {labels.length ? labels.join(" + ") : "No shortcut set"}
      </span>
      {error && <p className="shortcut-recorder-error">{error}</p>}
    </div>
  );
}
