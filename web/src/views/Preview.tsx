import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke, listen } from "../host";
import { previewState } from "../replies";
import { WindowBoundary, WindowFault } from "../WindowBoundary";
import "./Preview.css";

type PreviewPayload = { state?: unknown; error?: unknown; error_actions?: unknown };

type View = { phase: string; error: string; actions: string };

const WAVE_BARS = [0, 1, 2, 3, 4];
const DEFAULT_AUTO_TEXT = "Hold a little longer, then try again.";
const DEFAULT_ERROR_TEXT = "Something went wrong on our side. Try again.";

export function viewFrom(payload: PreviewPayload | null | undefined): View {
  const p = payload ?? {};
  return {
    phase: typeof p.state === "string" ? p.state : "idle",
    error: typeof p.error === "string" ? p.error : "",
    actions: typeof p.error_actions === "string" ? p.error_actions : "retry_cancel",
  };
}

function send(command: "preview_retry" | "preview_cancel") {
  invoke(command).catch(() => {});
}

// Mirrors the core's preview; its buttons and keys only send commands back.
function PreviewView() {
  const [view, setView] = useState<View>({ phase: "idle", error: "", actions: "retry_cancel" });
  // A state this page cannot read may belong to a window the core shows and
  // focuses: it gets the fault's text and a Close rather than nothing.
  const [unreadable, setUnreadable] = useState(false);
  const heard = useRef(false);
  const defaultButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let live = true;
    const release = listen<PreviewPayload>("preview:state", ({ payload }) => {
      heard.current = true;
      const problem = previewState(payload, "payload");
      if (problem) console.error(`preview:state dropped: ${problem}`);
      setUnreadable(problem !== null);
      if (!problem) setView(viewFrom(payload));
    });
    invoke<PreviewPayload>("preview_get_state")
      .then((s) => {
        if (live && !heard.current) setView(viewFrom(s));
      })
      .catch(() => {
        if (live && !heard.current) setUnreadable(true);
      });
    return () => {
      live = false;
      release.then((unlisten) => unlisten());
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (view.phase !== "error" || e.isComposing || e.keyCode === 229) return;
      if (e.key === "Enter") {
        e.preventDefault();
        send(view.actions === "ok" || view.actions === "auto" ? "preview_cancel" : "preview_retry");
      } else if (e.key === "Escape") {
        e.preventDefault();
        send("preview_cancel");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [view.phase, view.actions]);

  useLayoutEffect(() => {
    if (view.phase === "error" && view.actions !== "auto") defaultButton.current?.focus();
  }, [view.phase, view.actions]);

  if (unreadable)
    return (
      <div className="preview-panel preview-panel--fault">
        <WindowFault action={{ label: "Close", run: () => send("preview_cancel") }} />
      </div>
    );
  if (view.phase === "transcribing" || view.phase === "polishing") {
    return (
      <div className="preview-panel preview-panel--compact" role="status" aria-live="polite">
        <div className="preview-status">
          <div className="processing-wave" aria-hidden="true">
            {WAVE_BARS.map((i) => (
              <span key={i} className="processing-wave__bar" style={{ animationDelay: `${i * 0.12}s` }} />
            ))}
          </div>
          Processing…
        </div>
      </div>
    );
  }
  if (view.phase !== "error") return null;
  if (view.actions === "auto") {
    return (
      <div className="preview-panel preview-panel--compact preview-panel--toast-chip" role="status" aria-live="polite">
        <p className="preview-status preview-status--toast">{view.error || DEFAULT_AUTO_TEXT}</p>
      </div>
    );
  }
  return (
    <div className="preview-panel preview-panel--error-chip" role="alert" aria-live="assertive">
      <p className="preview-error">{view.error || DEFAULT_ERROR_TEXT}</p>
      <div className="preview-actions">
        {view.actions === "ok" ? (
          <button type="button" ref={defaultButton} className="preview-btn preview-btn--primary" onClick={() => send("preview_cancel")}>
            OK
          </button>
        ) : (
          <>
            <button type="button" ref={defaultButton} className="preview-btn preview-btn--primary" onClick={() => send("preview_retry")}>
              Retry
            </button>
            <button type="button" className="preview-btn" onClick={() => send("preview_cancel")}>
              Cancel
            </button>
          </>
        )}
      </div>
    </div>
  );
}

export default function Preview() {
  return (
    <WindowBoundary action={{ label: "Close", run: () => send("preview_cancel") }}>
      <PreviewView />
    </WindowBoundary>
  );
}
