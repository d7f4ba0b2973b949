import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { useDialogFocus } from "./dialogFocus";
import { createPortal } from "react-dom";
import { DRAG_REGION_ATTRIBUTE } from "../host";
import { contentArea, noticeDuration, type Notice } from "./notice";
import { boxOf, placeHint, placeLanguagePopup, placeModeMenu, placeTooltip, MODE_MENU_WIDTH } from "./placement";

const NO_DRAG = { [DRAG_REGION_ATTRIBUTE]: "false" };
const TOOLTIP_DELAY_MS = 80;

// Calls `fn` on every window resize and content-area scroll while `active`.
function useReplaceOn(active: boolean, fn: () => void, onScroll?: () => void) {
  const latest = useRef(fn);
  latest.current = fn;
  const scroll = useRef(onScroll);
  scroll.current = onScroll;
  useEffect(() => {
    if (!active) return;
    const resize = () => latest.current();
    const scrolled = () => (scroll.current ?? latest.current)();
    window.addEventListener("resize", resize);
    const area = contentArea();
    area?.addEventListener("scroll", scrolled, { passive: true });
    return () => {
      window.removeEventListener("resize", resize);
      area?.removeEventListener("scroll", scrolled);
    };
  }, [active]);
}

// Runs `fn` after layout and once more on the next animation frame.
function useTwicePlaced(active: boolean, fn: () => void, deps: unknown[]) {
  useLayoutEffect(() => {
    if (!active) return;
    fn();
    const frame = requestAnimationFrame(fn);
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, ...deps]);
}

export type TooltipText = string | (() => string | null | undefined);

export function HoverTooltip({
  text,
  className,
  children,
}: {
  text: TooltipText;
  className?: string;
  children: ReactNode;
}) {
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<number | undefined>(undefined);
  const [shown, setShown] = useState<string | null>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);

  const cancel = () => {
    if (timer.current !== undefined) window.clearTimeout(timer.current);
    timer.current = undefined;
  };
  const hide = useCallback(() => {
    cancel();
    setShown(null);
    setPos(null);
  }, []);
  // The text is read when the tip shows, not when it was asked for: a click
  // that changes what the control does (the sidebar toggle) comes between.
  const latest = useRef(text);
  latest.current = text;
  const resolve = () => {
    const t = latest.current;
    return (typeof t === "function" ? t() : t)?.trim() ?? "";
  };
  const schedule = () => {
    if (!resolve()) {
      hide();
      return;
    }
    cancel();
    timer.current = window.setTimeout(() => {
      timer.current = undefined;
      const now = resolve();
      if (now) setShown(now);
      else hide();
    }, TOOLTIP_DELAY_MS);
  };
  useEffect(() => cancel, []);
  // A tip on screen follows its control's text.
  useEffect(() => {
    if (shown === null) return;
    const now = resolve();
    if (!now) hide();
    else if (now !== shown) setShown(now);
  });

  const place = useCallback(() => {
    if (!anchor.current || !tip.current) return;
    const r = tip.current.getBoundingClientRect();
    setPos(placeTooltip(boxOf(anchor.current), r.width, r.height, window.innerWidth, window.innerHeight));
  }, []);
  useTwicePlaced(shown !== null, place, [shown]);
  useReplaceOn(shown !== null, place, hide);

  return (
    <span
      ref={anchor}
      className={`hover-tooltip-anchor${className ? ` ${className}` : ""}`}
      {...NO_DRAG}
      onMouseEnter={schedule}
      onMouseLeave={hide}
      onFocus={schedule}
      onBlur={(e) => {
        if (!anchor.current?.contains(e.relatedTarget as Node | null)) hide();
      }}
      onMouseDown={hide}
    >
      {children}
      {shown !== null &&
        createPortal(
          <div
            ref={tip}
            role="tooltip"
            className={`hover-tooltip${pos ? " is-placed" : ""}`}
            style={pos ? { left: pos.left, top: pos.top } : { left: 0, top: 0 }}
          >
            {shown}
          </div>,
          document.body,
        )}
    </span>
  );
}

// The button is named by its row and described by the hint, so a screen
// reader says which row it explains before reading the whole paragraph.
export function SettingsHint({ text, row }: { text: string; row?: string }) {
  const describedBy = useId();
  const button = useRef<HTMLButtonElement>(null);
  const bubble = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [placed, setPlaced] = useState<ReturnType<typeof placeHint> | null>(null);
  const [maxWidth, setMaxWidth] = useState(280);

  const place = useCallback(() => {
    if (!button.current || !bubble.current) return;
    const mw = Math.min(280, window.innerWidth - 20);
    bubble.current.style.maxWidth = `${mw}px`;
    setMaxWidth(mw);
    const r = bubble.current.getBoundingClientRect();
    setPlaced(placeHint(boxOf(button.current), r.width, r.height, window.innerWidth, window.innerHeight));
  }, []);
  useTwicePlaced(open, place, [text]);
  useReplaceOn(open, place);

  useEffect(() => {
    if (!open) {
      setPlaced(null);
      return;
    }
    const down = (e: MouseEvent) => {
      const t = e.target as Node;
      if (button.current?.contains(t) || bubble.current?.contains(t)) return;
      setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", down);
    document.addEventListener("keydown", key);
    // The row and its section rise above their neighbours while the bubble shows.
    const row = button.current?.closest<HTMLElement>(".settings-row");
    const section = button.current?.closest<HTMLElement>(".settings-section");
    if (row) row.style.zIndex = "30";
    if (section) section.style.zIndex = "40";
    return () => {
      document.removeEventListener("mousedown", down);
      document.removeEventListener("keydown", key);
      if (row) row.style.zIndex = "";
      if (section) section.style.zIndex = "";
    };
  }, [open]);

  const style: CSSProperties & Record<string, string | number> = placed
    ? { left: placed.x, top: placed.y, maxWidth, "--beak-x": `${placed.beakX}px`, "--beak-y": `${placed.beakY}px` }
    : { left: 0, top: 0, maxWidth };
  return (
    <>
      <button
        ref={button}
        type="button"
        className={`settings-hint${open ? " is-open" : ""}`}
        aria-label={row ? `About ${row}` : "About this setting"}
        aria-describedby={describedBy}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        i
      </button>
      <span id={describedBy} hidden>
        {text}
      </span>
      {open &&
        createPortal(
          <div
            ref={bubble}
            role="tooltip"
            className={`settings-hint-tooltip${placed ? ` is-placed settings-hint-tooltip--${placed.side}` : ""}`}
            style={style}
          >
            {text}
          </div>,
          document.body,
        )}
    </>
  );
}

export type LanguageOption = { value: string; label: string };

export function LanguageSelect({
  value,
  options,
  label,
  onChange,
}: {
  value: string;
  options: LanguageOption[];
  label: string;
  onChange: (value: string) => void;
}) {
  const trigger = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const ids = useId();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const [pos, setPos] = useState<ReturnType<typeof placeLanguagePopup> | null>(null);

  const q = query.trim().toLowerCase();
  const shown = q ? options.filter((o) => o.label.toLowerCase().includes(q)) : options;
  const current = options.find((o) => o.value === value);

  const openPopup = () => {
    setQuery("");
    const i = options.findIndex((o) => o.value === value);
    setActive(i >= 0 ? i : 0);
    setOpen(true);
  };
  const close = (focusTrigger: boolean) => {
    setOpen(false);
    setPos(null);
    if (focusTrigger) trigger.current?.focus();
  };
  const choose = (o: LanguageOption) => {
    onChange(o.value);
    close(true);
  };

  const place = useCallback(() => {
    if (trigger.current) setPos(placeLanguagePopup(boxOf(trigger.current), window.innerHeight));
  }, []);
  useLayoutEffect(() => {
    if (!open) return;
    place();
    search.current?.focus();
  }, [open, place]);
  useReplaceOn(open, place);

  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      const t = e.target as Node;
      if (trigger.current?.contains(t) || popup.current?.contains(t)) return;
      close(false);
    };
    document.addEventListener("mousedown", down);
    return () => document.removeEventListener("mousedown", down);
  }, [open]);

  useLayoutEffect(() => {
    if (!open || !list.current) return;
    const el = list.current.querySelectorAll<HTMLElement>(".language-select-option")[active];
    el?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, pos]);

  const onPopupKey = (e: ReactKeyboardEvent) => {
    const n = shown.length;
    switch (e.key) {
      case "Escape":
        e.preventDefault();
        close(true);
        break;
      case "Enter":
        e.preventDefault();
        if (n > 0 && shown[active]) choose(shown[active]);
        else close(true);
        break;
      case "ArrowDown":
        e.preventDefault();
        if (n > 0) setActive((a) => (a + 1) % n);
        break;
      case "ArrowUp":
        e.preventDefault();
        if (n > 0) setActive((a) => (a - 1 + n) % n);
        break;
      case "Home":
        e.preventDefault();
        if (n > 0) setActive(0);
        break;
      case "End":
        e.preventDefault();
        if (n > 0) setActive(n - 1);
        break;
    }
  };

  return (
    <div className="language-select">
      <button
        ref={trigger}
        type="button"
        className={`language-select-trigger${open ? " is-open" : ""}`}
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => (open ? close(false) : openPopup())}
        onKeyDown={(e) => {
          if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            openPopup();
          }
        }}
      >
        <span className="language-select-value">{current ? current.label : value}</span>
        <span className="language-select-caret" aria-hidden="true" />
      </button>
      {open &&
        createPortal(
          <div
            ref={popup}
            className="language-select-popup"
            style={pos ? { top: pos.top, left: pos.left, width: pos.width, maxHeight: pos.maxHeight } : { top: 0, left: 0 }}
            onKeyDown={onPopupKey}
          >
            <input
              ref={search}
              className="language-select-search"
              type="text"
              placeholder="Search languages"
              spellCheck={false}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              aria-label={`Search ${label.toLowerCase()}`}
              role="combobox"
              aria-expanded="true"
              aria-controls={`${ids}-list`}
              aria-autocomplete="list"
              aria-activedescendant={shown[active] ? `${ids}-option-${active}` : undefined}
              value={query}
              onChange={(e) => {
                setQuery(e.target.value);
                setActive(0);
              }}
            />
            <div ref={list} id={`${ids}-list`} className="language-select-list" role="listbox" aria-label={label}>
              {shown.length === 0 ? (
                <div className="language-select-empty">No matching language</div>
              ) : (
                shown.map((o, i) => (
                  <div
                    key={o.value}
                    id={`${ids}-option-${i}`}
                    role="option"
                    aria-selected={o.value === value}
                    className={`language-select-option${i === active ? " is-active" : ""}${
                      o.value === value ? " is-selected" : ""
                    }`}
                    onMouseMove={() => setActive(i)}
                    onClick={() => choose(o)}
                  >
                    <span className="language-select-option-label">{o.label}</span>
                  </div>
                ))
              )}
            </div>
          </div>,
          document.body,
        )}
    </div>
  );
}

export type CatalogEntry = { slug: string; name: string; description: string };

export function ModeMenu<E extends CatalogEntry>({
  anchor,
  entries,
  loading,
  error,
  onChoose,
  onClose,
}: {
  anchor: RefObject<HTMLElement | null>;
  entries: E[];
  loading: boolean;
  error: string | null;
  onChoose: (entry: E | null) => void;
  onClose: () => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const ids = useId();
  const [active, setActive] = useState(0);
  const [pos, setPos] = useState<{ top: number; left: number } | null>(null);
  const items: (E | null)[] = [null, ...(loading || error ? [] : entries)];
  const count = items.length;

  const place = useCallback(() => {
    if (!anchor.current) return;
    const h = menu.current ? menu.current.getBoundingClientRect().height : null;
    setPos(placeModeMenu(boxOf(anchor.current), h || null, window.innerWidth, window.innerHeight));
  }, [anchor]);
  useLayoutEffect(() => {
    place();
    menu.current?.focus();
  }, [place, entries, loading, error]);
  useReplaceOn(true, place);

  const latest = useRef({ items, active, count, onChoose, onClose });
  latest.current = { items, active, count, onChoose, onClose };
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const s = latest.current;
      const stop = () => {
        e.preventDefault();
        e.stopImmediatePropagation();
      };
      switch (e.key) {
        case "Escape":
          stop();
          s.onClose();
          anchor.current?.focus();
          break;
        case "ArrowDown":
          stop();
          setActive((a) => (a + 1) % s.count);
          break;
        case "ArrowUp":
          stop();
          setActive((a) => (a - 1 + s.count) % s.count);
          break;
        case "Home":
          e.preventDefault();
          setActive(0);
          break;
        case "End":
          e.preventDefault();
          setActive(s.count - 1);
          break;
        case "Enter":
        case " ":
          stop();
          s.onChoose(s.items[Math.min(s.active, s.count - 1)] ?? null);
          break;
      }
    };
    const down = (e: MouseEvent) => {
      const t = e.target as Node;
      if (anchor.current?.contains(t) || menu.current?.contains(t)) return;
      latest.current.onClose();
    };
    window.addEventListener("keydown", key, true);
    document.addEventListener("mousedown", down);
    return () => {
      window.removeEventListener("keydown", key, true);
      document.removeEventListener("mousedown", down);
    };
  }, [anchor]);

  const item = (entry: E | null, i: number) => (
    <button
      key={entry ? entry.slug : "__custom"}
      type="button"
      role="menuitem"
      id={`${ids}-item-${i}`}
      tabIndex={-1}
      className={`mode-menu-item${i === active ? " is-active" : ""}`}
      onMouseMove={() => setActive(i)}
      onClick={() => onChoose(entry)}
    >
      <span className="mode-menu-item-name">{entry ? entry.name : "Custom mode"}</span>
      <span className="mode-menu-item-desc">{entry ? entry.description : "Your own AI instructions"}</span>
    </button>
  );

  return createPortal(
    <div
      ref={menu}
      role="menu"
      aria-label="Add mode"
      aria-activedescendant={`${ids}-item-${Math.min(active, count - 1)}`}
      tabIndex={-1}
      className="mode-menu"
      style={{ width: MODE_MENU_WIDTH, ...(pos ?? { top: 0, left: 0 }) }}
    >
      {item(null, 0)}
      <div className="mode-menu-sep" role="separator" />
      {loading ? (
        <div className="mode-menu-status">Loading templates…</div>
      ) : error ? (
        <div className="mode-menu-status mode-menu-status-error">Could not load templates</div>
      ) : (
        entries.map((e, k) => item(e, k + 1))
      )}
    </div>,
    document.body,
  );
}

// What a page shows in place of its form until a first load has succeeded:
// a form built on the defaults would save them over the stored values.
export function LoadPending({ failure, onRetry }: { failure: string | null; onRetry: () => void }) {
  const notice = useMemo<Notice>(() => (failure === null ? null : { kind: "error", message: failure }), [failure]);
  if (notice === null)
    return (
      <p className="load-pending" role="status">
        Loading…
      </p>
    );
  // Named by the failure, so that a screen reader tells why beside Retry.
  return (
    <div className="load-pending load-pending--failed" role="group" aria-label={failure ?? undefined}>
      <SaveNotice notice={notice} onDismiss={() => {}} />
      <div className="settings-actions">
        <button type="button" className="btn-primary" onClick={onRetry}>
          Retry
        </button>
      </div>
    </div>
  );
}

export function SaveNotice({ notice, onDismiss }: { notice: Notice; onDismiss: () => void }) {
  const row = useRef<HTMLDivElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  useLayoutEffect(() => {
    if (!notice) return;
    const area = contentArea();
    const focused = document.activeElement as HTMLElement | null;
    const inPage = !focused || focused === document.body || (area !== null && area.contains(focused));
    if (notice.kind === "error" && inPage) {
      // An error takes the focus (and is announced as an alert), so the
      // keyboard continues from it rather than from the page's top.
      row.current?.focus({ preventScroll: true });
    } else if (area && focused && area.contains(focused) && !row.current?.contains(focused)) focused.blur();
    if (area) area.scrollTop = 0;
    const frame = requestAnimationFrame(() => {
      const a = contentArea();
      if (a) a.scrollTop = 0;
    });
    let timer: number | undefined;
    if (notice.kind === "success") timer = window.setTimeout(() => dismiss.current(), noticeDuration(notice.message));
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) window.clearTimeout(timer);
    };
  }, [notice]);

  if (!notice) return null;
  return (
    <div
      ref={row}
      className={`save-notice save-notice--${notice.kind}`}
      role={notice.kind === "error" ? "alert" : "status"}
      aria-live={notice.kind === "error" ? "assertive" : "polite"}
      tabIndex={-1}
    >
      <span className="save-notice-text">{notice.message}</span>
    </div>
  );
}

export function SettingsSection({
  title,
  description,
  children,
}: {
  title: string;
  description?: string;
  children: ReactNode;
}) {
  return (
    <section className="settings-section">
      <h2 className="settings-section-title">{title}</h2>
      {description && <p className="settings-section-desc">{description}</p>}
      <div className="settings-section-body">{children}</div>
    </section>
  );
}

export function SettingsRow({
  label,
  description,
  hint,
  layout = "inline",
  children,
}: {
  label?: string;
  description?: string;
  hint?: string;
  layout?: "inline" | "stacked";
  children: ReactNode;
}) {
  return (
    <div className={`settings-row${layout === "stacked" ? " settings-row--stacked" : ""}`}>
      {(label || description || hint) && (
        <div className="settings-row-label">
          <div className="settings-row-title">
            {label}
            {hint && <SettingsHint text={hint} row={label} />}
          </div>
          {description && <div className="settings-row-description">{description}</div>}
        </div>
      )}
      <div className="settings-row-control">{children}</div>
    </div>
  );
}

export function ConfirmDialog({
  role = "dialog",
  titleId = "confirm-dialog-title",
  title,
  body,
  action,
  busy,
  onCancel,
  onConfirm,
}: {
  role?: "dialog" | "alertdialog";
  titleId?: string;
  title: string;
  body: string;
  action: string;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useDialogFocus(
    box,
    () => {
      if (!busy) onCancel();
    },
    cancel,
  );
  return (
    <div
      className="confirm-dialog-backdrop"
      role="presentation"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !busy) onCancel();
      }}
    >
      <div
        ref={box}
        className="confirm-dialog"
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby="confirm-dialog-body"
      >
        <h3 className="confirm-dialog-title" id={titleId}>
          {title}
        </h3>
        <p className="confirm-dialog-body" id="confirm-dialog-body">
          {body}
        </p>
        <div className="confirm-dialog-actions">
          <button ref={cancel} type="button" className="confirm-dialog-btn" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button
            type="button"
            className="confirm-dialog-btn confirm-dialog-btn--danger"
            disabled={busy}
            onClick={onConfirm}
          >
            {action}
          </button>
        </div>
      </div>
    </div>
  );
}

export function Spinner() {
  return <span className="btn-spinner" aria-hidden="true" />;
}
