import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE =
  'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((e) => !e.hidden && e.getClientRects().length > 0);
}

// Open layers, the newest last: only the newest one answers the keys (a
// confirmation over the History drawer).
const layers: HTMLElement[] = [];

// A modal layer takes the focus when it opens (its `initial` control, else
// the first one), keeps Tab and Shift+Tab inside, closes on Escape, and
// gives the focus back to where it was when it closes.
export function useDialogFocus(
  container: RefObject<HTMLElement | null>,
  onEscape: () => void,
  initial?: RefObject<HTMLElement | null>,
): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const layer = container.current;
    if (!layer) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (initial?.current ?? focusables(layer)[0] ?? layer).focus();

    layers.push(layer);
    const onKey = (e: KeyboardEvent) => {
      if (layers[layers.length - 1] !== layer) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        escape.current();
        return;
      }
      // WebKitGTK reports Shift+Tab (ISO_Left_Tab) with the key
      // "Unidentified"; its code is still "Tab".
      if (e.key !== "Tab" && e.code !== "Tab") return;
      const stops = focusables(layer);
      if (stops.length === 0) {
        e.preventDefault();
        return;
      }
      const first = stops[0];
      const last = stops[stops.length - 1];
      const at = document.activeElement;
      if (e.shiftKey && (at === first || !layer.contains(at))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (at === last || !layer.contains(at))) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      layers.splice(layers.indexOf(layer), 1);
      if (before && before.isConnected) before.focus();
    };
    // The layer's own element lives as long as it is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
