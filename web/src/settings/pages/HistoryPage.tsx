import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../../host";
import { ConfirmDialog, HoverTooltip } from "../controls";
import { useDialogFocus } from "../dialogFocus";
import { errorText } from "../notice";
import {
  drawerTitle,
  groupByDay,
  instructionsPreview,
  isNoVoice,
  isTyped,
  languageLabel,
  matches,
  NO_VOICE_TEXT,
  processedText,
  toneLabel,
  type HistoryEntry,
} from "../history";

type Version = "processed" | "original";
const COPIED_MARK_MS = 1500;

function SearchIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
      <circle cx="7" cy="7" r="4.5" />
      <path d="M10.5 10.5L14 14" strokeLinecap="round" />
    </svg>
  );
}
function CopyIcon() {
  return (
    <svg viewBox="0 0 16 16" width="15" height="15" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <rect x="5" y="5" width="8.5" height="8.5" rx="1.5" />
      <path d="M3 10.5V3.5A1 1 0 0 1 4 2.5h6.5" />
    </svg>
  );
}
function InfoIcon() {
  return (
    <svg viewBox="0 0 16 16" width="15" height="15" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <circle cx="8" cy="8" r="6" />
      <path d="M8 7.2v4M8 4.8v.1" strokeLinecap="round" />
    </svg>
  );
}
function DeleteIcon() {
  return (
    <svg viewBox="0 0 16 16" width="15" height="15" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5" strokeLinejoin="round" />
    </svg>
  );
}

export function HistoryPage({ devTools = false, active = true }: { devTools?: boolean; active?: boolean }) {
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [search, setSearch] = useState("");
  const [openId, setOpenId] = useState<string | null>(null);
  const [versions, setVersions] = useState<Record<string, Version>>({});
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [detailsId, setDetailsId] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  const [clearOpen, setClearOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A list that could not be read is not an empty one: its reason shows,
  // with Refresh as the way to read it again, until a read succeeds.
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const loading = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback(() => {
    if (loading.current) return;
    loading.current = true;
    invoke<HistoryEntry[]>("history_list")
      .then((list) => {
        if (!live.current) return;
        setEntries(Array.isArray(list) ? list : []);
        setLoadFailure(null);
      })
      .catch((e) => {
        if (!live.current) return;
        setLoadFailure(errorText(e));
      })
      .finally(() => {
        loading.current = false;
      });
  }, []);

  useEffect(() => {
    if (!active) return;
    load();
    const whenVisible = () => {
      if (document.visibilityState === "visible") load();
    };
    window.addEventListener("focus", whenVisible);
    document.addEventListener("visibilitychange", whenVisible);
    return () => {
      window.removeEventListener("focus", whenVisible);
      document.removeEventListener("visibilitychange", whenVisible);
    };
  }, [active, load]);

  const groups = useMemo(() => groupByDay(entries.filter((e) => matches(e, search, devTools))), [entries, search, devTools]);
  const versionOf = (id: string): Version => versions[id] ?? "processed";
  const shownText = (e: HistoryEntry) => (versionOf(e.id) === "processed" ? processedText(e) : e.transcript_native ?? "");

  const open = (e: HistoryEntry) => {
    setOpenId(e.id);
    setVersions((v) => (v[e.id] ? v : { ...v, [e.id]: "processed" }));
  };

  const copy = async (e: HistoryEntry) => {
    try {
      await navigator.clipboard.writeText(shownText(e));
      setCopiedId(e.id);
      window.setTimeout(() => live.current && setCopiedId(null), COPIED_MARK_MS);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const confirmDelete = async () => {
    const id = pendingDelete;
    if (id === null) return;
    setBusy(true);
    try {
      await invoke("history_delete", { id });
      if (!live.current) return;
      setEntries((list) => list.filter((e) => e.id !== id));
      setOpenId((o) => (o === id ? null : o));
      setDetailsId((d) => (d === id ? null : d));
      setPendingDelete(null);
    } catch (err) {
      if (live.current) setError(errorText(err));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const confirmClear = async () => {
    setBusy(true);
    try {
      await invoke("history_clear");
      if (!live.current) return;
      setEntries([]);
      setOpenId(null);
      setDetailsId(null);
      setClearOpen(false);
    } catch (err) {
      if (live.current) setError(errorText(err));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const details = detailsId !== null ? entries.find((e) => e.id === detailsId) ?? null : null;
  const trimmedSearch = search.trim();

  return (
    <div className="history">
      <div className="history-toolbar">
        <label className="history-search">
          <SearchIcon />
          <input
            type="search"
            placeholder="Search history"
            aria-label="Search history"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
        <div className="history-header-actions">
          <button type="button" className="btn" onClick={load}>
            Refresh
          </button>
          <button type="button" className="btn btn-danger" disabled={entries.length === 0} onClick={() => setClearOpen(true)}>
            Clear all
          </button>
        </div>
      </div>
      {(loadFailure ?? error) && (
        <p className="modes-status history-error" role="alert">
          {loadFailure ?? error}
        </p>
      )}
      {entries.length === 0 && loadFailure !== null ? null : entries.length === 0 ? (
        <p className="modes-empty">No recordings yet. Dictate something to see it here.</p>
      ) : groups.length === 0 ? (
        <p className="modes-empty">{`No matches for “${trimmedSearch}”.`}</p>
      ) : (
        <div className="history-groups">
          {groups.map((g) => (
            <section key={g.label} className="history-group">
              <h3 className="history-group-title">{g.label}</h3>
              <ul className="history-list">
                {g.entries.map((e) => (
                  <li key={e.id}>
                    {isNoVoice(e) ? (
                      <button type="button" className="history-card history-card--novoice" disabled>
                        <span className="history-card-collapsed">{NO_VOICE_TEXT}</span>
                      </button>
                    ) : openId === e.id ? (
                      <div className="history-card is-open">
                        <div className="history-card-body">
                          <button type="button" className="history-card-text" onClick={() => setOpenId(null)}>
                            {shownText(e) || "—"}
                          </button>
                          <div className="history-card-footer">
                            <div className="history-seg" role="group" aria-label="Text version">
                              {(["processed", "original"] as const).map((v) => (
                                <button
                                  key={v}
                                  type="button"
                                  className={versionOf(e.id) === v ? "is-active" : undefined}
                                  aria-pressed={versionOf(e.id) === v}
                                  onClick={() => setVersions((all) => ({ ...all, [e.id]: v }))}
                                >
                                  {v === "processed" ? "AI Processed" : "Original"}
                                </button>
                              ))}
                            </div>
                            <div className="history-actions">
                              <button
                                type="button"
                                className="history-icon-btn"
                                title={copiedId === e.id ? "Copied" : "Copy"}
                                aria-label="Copy"
                                onClick={() => void copy(e)}
                              >
                                <CopyIcon />
                              </button>
                              {/* The two buttons that open a layer over the card take the
                                  page's own tooltip, not the engine's: the engine's stays
                                  up until the pointer moves, so a press that moves no
                                  pointer (a screen reader's, through the accessibility
                                  tree) left "Info" drawn over the drawer it opened. The
                                  page's tooltips lie under the drawer and the dialog. */}
                              <HoverTooltip text="Info">
                                <button
                                  type="button"
                                  className="history-icon-btn"
                                  aria-label="Info"
                                  onClick={() => {
                                    setDetailsId(e.id);
                                    setExpanded(false);
                                  }}
                                >
                                  <InfoIcon />
                                </button>
                              </HoverTooltip>
                              <HoverTooltip text="Delete">
                                <button
                                  type="button"
                                  className="history-icon-btn history-icon-btn--danger"
                                  aria-label="Delete"
                                  onClick={() => setPendingDelete(e.id)}
                                >
                                  <DeleteIcon />
                                </button>
                              </HoverTooltip>
                            </div>
                          </div>
                        </div>
                      </div>
                    ) : (
                      <button type="button" className="history-card" onClick={() => open(e)}>
                        <span className="history-card-collapsed">
                          {isTyped(e) && <span className="history-kind-badge">Typed</span>}
                          <span className="history-card-line">{processedText(e)}</span>
                        </span>
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </div>
      )}
      {details && (
        <HistoryDrawer
          entry={details}
          devTools={devTools}
          expanded={expanded}
          onToggle={() => setExpanded((x) => !x)}
          onClose={() => setDetailsId(null)}
        />
      )}
      {pendingDelete !== null && (
        <ConfirmDialog
          titleId="history-delete-title"
          title="Delete recording"
          body="Are you sure you want to delete this recording? This action cannot be undone."
          action="Delete"
          busy={busy}
          onCancel={() => setPendingDelete(null)}
          onConfirm={() => void confirmDelete()}
        />
      )}
      {clearOpen && (
        <ConfirmDialog
          titleId="history-clear-title"
          title="Clear all history"
          body="Delete all recordings from History? This action cannot be undone."
          action="Clear all"
          busy={busy}
          onCancel={() => setClearOpen(false)}
          onConfirm={() => void confirmClear()}
        />
      )}
    </div>
  );
}

function HistoryDrawer({
  entry,
  devTools,
  expanded,
  onToggle,
  onClose,
}: {
  entry: HistoryEntry;
  devTools: boolean;
  expanded: boolean;
  onToggle: () => void;
  onClose: () => void;
}) {
  const typed = isTyped(entry);
  const rows: { label: string; value: string; color: string }[] = [
    { label: "Source", value: typed ? "Typed" : "Speech", color: "var(--info)" },
  ];
  if (devTools && !typed)
    rows.push({ label: "Voice model", value: `${entry.stt_provider ?? ""}/${entry.stt_model ?? ""}`, color: "var(--warn)" });
  if (devTools)
    rows.push({ label: "Language model", value: `${entry.llm_provider ?? ""}/${entry.llm_model ?? ""}`, color: "var(--good)" });
  if (!typed) {
    rows.push({ label: "Input language", value: languageLabel(entry.language), color: "var(--info)" });
    rows.push({ label: "Tone", value: toneLabel(entry.tone), color: "#bf5af2" });
  }
  const instructions = (entry.prompt_template ?? "").trim() || "(No AI instructions)";
  const preview = instructionsPreview(instructions, expanded);
  const drawer = useRef<HTMLElement>(null);
  useDialogFocus(drawer, onClose);
  return (
    <>
      {/* A pointer's way out; the keyboard has Escape and the Close button. */}
      <div className="history-drawer-backdrop" aria-hidden="true" onClick={onClose} />
      <aside ref={drawer} className="history-drawer" role="dialog" aria-modal="true" aria-label="Recording details">
        <header className="history-drawer-header">
          <button type="button" className="history-icon-btn" aria-label="Close" onClick={onClose}>
            ‹
          </button>
          <div>
            <div className="history-drawer-title">{drawerTitle(entry.timestamp_ms)}</div>
            <div className="history-drawer-subtitle">{entry.profile_name ?? ""}</div>
          </div>
        </header>
        <div className="history-drawer-body">
          <div className="history-meta-card">
            {rows.map((r) => (
              <div key={r.label} className="history-meta-row">
                <span className="history-dot" style={{ background: r.color }} />
                <span className="history-meta-label">{r.label}</span>
                <span className="history-meta-value">{r.value}</span>
              </div>
            ))}
          </div>
          {!typed && (
            <div className="history-instructions">
              <h4>Instructions</h4>
              <p>{preview.text}</p>
              {preview.button && (
                <button type="button" className="history-show-more" onClick={onToggle}>
                  {preview.button}
                </button>
              )}
            </div>
          )}
        </div>
      </aside>
    </>
  );
}
