import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke, listen } from "../host";
import { WindowBoundary } from "../WindowBoundary";
import "./ToastWindow.css";

// The height the pill needs for its text: the text's own height plus the
// pill's padding and border, whatever the window's height is now.
function neededHeight(pill: HTMLElement, text: HTMLElement): number {
  const style = getComputedStyle(pill);
  const edges = ["paddingTop", "paddingBottom", "borderTopWidth", "borderBottomWidth"] as const;
  return edges.reduce((sum, edge) => sum + (parseFloat(style[edge]) || 0), text.getBoundingClientRect().height);
}

// One show of a toast: its text and the core's number for it (none for the
// toast taken when the page loaded). The same text twice is two shows, each
// painted and reported on its own.
type Shown = { message: string; generation?: number; show: number };

// One short message; the core decides when it shows and hides, and the
// next toast replaces the text.
function ToastView() {
  const [shown, setShown] = useState<Shown>({ message: "", show: 0 });
  const message = shown.message;
  const pill = useRef<HTMLDivElement>(null);
  const text = useRef<HTMLSpanElement>(null);

  useEffect(() => {
    let live = true;
    const release = listen<{ message?: unknown; generation?: unknown }>("toast:show", ({ payload }) => {
      const text = payload?.message;
      const generation = payload?.generation;
      setShown((before) => ({
        message: typeof text === "string" ? text : "",
        generation: typeof generation === "number" && Number.isSafeInteger(generation) ? generation : undefined,
        show: before.show + 1,
      }));
    });
    // A toast sent before this page subscribed is still waiting in the core.
    invoke<unknown>("toast_take_pending")
      .then((pending) => {
        if (live && typeof pending === "string" && pending !== "")
          setShown((before) => ({ message: pending, show: before.show + 1 }));
      })
      .catch(() => {});
    return () => {
      live = false;
      release.then((unlisten) => unlisten());
    };
  }, []);

  // Large text (a raised font scale) wraps to more lines than the window's
  // 80 pixels hold: the core grows the window to what the text needs.
  useLayoutEffect(() => {
    const box = pill.current;
    const line = text.current;
    if (!box || !line) return;
    let last = -1;
    let live = true;
    const fit = () => {
      const height = neededHeight(box, line);
      const width = document.documentElement.clientWidth;
      if (height === last || width <= 0) return Promise.resolve();
      last = height;
      return invoke("toast_fit_content", { height, width }).catch(() => {});
    };
    // The window waits off screen until this show is painted at its fitted
    // size: the frame after the next is drawn with it.
    const report = shown.generation === undefined ? { message } : { message, generation: shown.generation };
    void fit().then(() =>
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          if (live) invoke("toast_painted", report).catch(() => {});
        }),
      ),
    );
    // Fonts that load late or a changed text scale change the height too.
    if (typeof ResizeObserver === "undefined")
      return () => {
        live = false;
      };
    const observer = new ResizeObserver(() => void fit());
    observer.observe(line);
    return () => {
      live = false;
      observer.disconnect();
    };
  }, [shown]);

  if (message === "") return null;
  return (
    <div className="toast-pill" role="status" aria-live="polite" ref={pill}>
      <span className="toast-text" ref={text}>
        {message}
      </span>
    </div>
  );
}

// The core hides the toast on its own; a fault leaves the window empty.
export default function ToastWindow() {
  return (
    <WindowBoundary quiet>
      <ToastView />
    </WindowBoundary>
  );
}
