import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke, listen } from "../../host";
import {
  ConfirmDialog,
  HoverTooltip,
  LanguageSelect,
  LoadPending,
  ModeMenu,
  SaveNotice,
  SettingsRow,
  SettingsSection,
} from "../controls";
import { INPUT_LANGUAGES, TONES } from "../languages";
import { contentArea, type Notice, errorText } from "../notice";
import {
  cut,
  isAutomaticLanguage,
  NAME_LIMIT,
  newCustomProfile,
  newTemplateProfile,
  normaliseStored,
  PROMPT_LIMIT,
  saveRefusal,
  sortCatalog,
  uniqueProfileName,
  withEditorDefaults,
  type ModeCatalogEntry,
  type Profile,
  type ProfilesView,
} from "../profiles";

const LANGUAGE_HINT =
  "The language you speak into the mic. Automatic guesses; pick the language when you know it — that is more accurate. If the text comes out in the wrong language or alphabet, pick the language you spoke. Some languages are not heard in Automatic — keep those selected here.";
const PROMPT_PLACEHOLDER = [
  "Write plain instructions, for example:",
  "• Translate everything into clear professional English",
  "• Make it short and casual for Slack",
  "• Keep my words, but fix grammar and remove fillers",
].join("\n");
const FOCUS_FALLBACK_MS = 80;


// A template stored without instructions shows the catalog's, in the editor only.
async function fillPromptFromCatalog(p: Profile): Promise<Profile> {
  if (p.kind !== "system" || !p.catalog_slug || p.prompt_template.trim() !== "") return p;
  try {
    const entries = await invoke<ModeCatalogEntry[]>("fetch_mode_catalog");
    const entry = (entries ?? []).find((e) => e.slug === p.catalog_slug);
    if (entry?.prompt_template) return { ...p, prompt_template: cut(entry.prompt_template, PROMPT_LIMIT) };
  } catch {
    // The instructions stay empty.
  }
  return p;
}

// A click on the name inside a profile's button focuses the button, but the
// engine goes on counting sequential navigation from the name it hit, so
// Shift+Tab found the button itself before it and stayed in the list. Taking
// the focus anew makes the button the place the keyboard continues from.
function keyboardFromHere(button: HTMLElement, hit: EventTarget) {
  if (hit === button || document.activeElement !== button) return;
  button.blur();
  button.focus({ preventScroll: true });
}

function ProfileName({ name }: { name: string }) {
  const el = useRef<HTMLSpanElement>(null);
  const tip = () => (el.current && el.current.scrollWidth > el.current.clientWidth + 1 ? name : null);
  return (
    <HoverTooltip text={tip} className="hover-tooltip-anchor--flex">
      <span ref={el} className="modes-item-name">
        {name}
      </span>
    </HoverTooltip>
  );
}

export function ModesPage(_props: { devTools: boolean }) {
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [activeId, setActiveId] = useState("");
  const [edited, setEdited] = useState<Profile | null>(null);
  const [notice, setNotice] = useState<Notice>(null);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [catalog, setCatalog] = useState<ModeCatalogEntry[]>([]);
  const [catalogError, setCatalogError] = useState<string | null>(null);
  const [catalogSettled, setCatalogSettled] = useState(false);
  // Counts the new profiles made; each one asks once for the name field's focus.
  const [focusRequest, setFocusRequest] = useState(0);
  const newButton = useRef<HTMLButtonElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  // Until the stored profiles have been read, nothing is offered that saves
  // (a new profile, a duplicate): the page shows why and a Retry.
  const [loaded, setLoaded] = useState(false);
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const live = useRef(true);
  // The editor shows whichever change finishes last.
  const editorTurn = useRef(0);

  const showInEditor = useCallback(async (p: Profile) => {
    const turn = ++editorTurn.current;
    const filled = await fillPromptFromCatalog(withEditorDefaults(p));
    if (live.current && turn === editorTurn.current) setEdited(filled);
  }, []);

  const applyProfilesView = useCallback(
    (view: ProfilesView, preferred?: string) => {
      const list = (view?.profiles ?? []).map(normaliseStored);
      const active = view?.active_profile_id ?? "";
      setProfiles(list);
      setActiveId(active);
      const pick =
        (preferred !== undefined && list.find((p) => p.id === preferred)) || list.find((p) => p.id === active) || list[0];
      if (pick) void showInEditor(pick);
    },
    [showInEditor],
  );

  const load = useCallback(() => {
    invoke<ProfilesView>("get_profiles")
      .then((view) => {
        if (!live.current) return;
        applyProfilesView(view);
        setLoaded(true);
        setLoadFailure(null);
      })
      .catch((e) => {
        if (!live.current) return;
        const message = errorText(e);
        setLoadFailure(message);
        setNotice({ kind: "error", message });
      });
  }, [applyProfilesView]);

  useEffect(() => {
    live.current = true;
    load();
    invoke<ModeCatalogEntry[]>("fetch_mode_catalog")
      .then((entries) => {
        if (!live.current) return;
        setCatalog(sortCatalog(entries ?? []));
        setCatalogError(null);
      })
      .catch((e) => {
        if (!live.current) return;
        setCatalog([]);
        setCatalogError(errorText(e));
      })
      .finally(() => live.current && setCatalogSettled(true));
    let release: (() => void) | null = null;
    listen("config:synced", () => live.current && load())
      .then((unlisten) => (live.current ? (release = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live.current = false;
      release?.();
    };
  }, [load]);

  // A new profile's name field takes the focus once the user lets go of the
  // key that made it, or shortly after.
  // The request alone drives this: a clean-up on any other change (the new
  // profile's own edits) would drop the pending focus.
  useLayoutEffect(() => {
    if (focusRequest === 0) return;
    const area = contentArea();
    if (area) area.scrollTop = 0;
    const frame = requestAnimationFrame(() => {
      const a = contentArea();
      if (a) a.scrollTop = 0;
    });
    let done = false;
    const focus = () => {
      if (done) return;
      done = true;
      nameField.current?.focus();
    };
    const timer = window.setTimeout(focus, FOCUS_FALLBACK_MS);
    window.addEventListener("keyup", focus, { once: true });
    return () => {
      done = true;
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
      window.removeEventListener("keyup", focus);
    };
  }, [focusRequest]);

  const startNew = (p: Profile) => {
    editorTurn.current++;
    setEdited(p);
    setNotice(null);
    setFocusRequest((n) => n + 1);
  };

  const edit = (change: Partial<Profile>) => {
    setEdited((p) => (p ? { ...p, ...change } : p));
    setNotice(null);
  };

  const save = async () => {
    if (!edited) return;
    const refusal = saveRefusal(edited, profiles);
    if (refusal) {
      setNotice({ kind: "error", message: refusal });
      return;
    }
    const name = cut(edited.name.trim(), NAME_LIMIT);
    const sent = { ...edited, name, prompt_template: cut(edited.prompt_template, PROMPT_LIMIT) };
    const isNew = edited.id === "";
    setSaving(true);
    setNotice(null);
    try {
      const view = await invoke<ProfilesView>("save_profile", { profile: sent });
      if (!live.current) return;
      const saved = view.profiles.find((p) => p.id === edited.id && edited.id !== "") ?? view.profiles.find((p) => p.name === name);
      applyProfilesView(view, saved?.id);
      setNotice({ kind: "success", message: isNew ? "Profile created successfully" : "Profile saved successfully" });
    } catch (e) {
      if (live.current) setNotice({ kind: "error", message: errorText(e) });
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const remove = async () => {
    if (!edited) return;
    setDeleting(true);
    setNotice(null);
    try {
      const view = await invoke<ProfilesView>("delete_profile", { id: edited.id });
      if (!live.current) return;
      applyProfilesView(view);
      setConfirmOpen(false);
      setNotice({ kind: "success", message: "Profile deleted successfully" });
    } catch (e) {
      if (!live.current) return;
      setNotice({ kind: "error", message: errorText(e) });
      setConfirmOpen(false);
    } finally {
      if (live.current) setDeleting(false);
    }
  };

  const setActive = async () => {
    if (!edited) return;
    setNotice(null);
    try {
      const view = await invoke<ProfilesView>("set_active_profile", { id: edited.id });
      if (!live.current) return;
      applyProfilesView(view, edited.id);
      setNotice({ kind: "success", message: "Active profile updated" });
    } catch (e) {
      if (live.current) setNotice({ kind: "error", message: errorText(e) });
    }
  };

  useEffect(() => {
    if (!confirmOpen) return;
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !deleting) setConfirmOpen(false);
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [confirmOpen, deleting]);

  const isNew = edited !== null && edited.id === "";
  const language = edited && INPUT_LANGUAGES.some((l) => l.value === edited.language) ? edited.language : "auto";

  if (!loaded)
    return (
      <div className="modes modes--pending">
        <LoadPending
          failure={loadFailure}
          onRetry={() => {
            setLoadFailure(null);
            setNotice(null);
            load();
          }}
        />
      </div>
    );
  return (
    <div className="modes">
      <aside className="modes-list">
        <div className="modes-list-header">
          <span>Profiles</span>
          <button
            ref={newButton}
            type="button"
            className={`modes-new${menuOpen ? " is-open" : ""}`}
            aria-label="Add mode"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => setMenuOpen((o) => !o)}
          >
            + New
          </button>
        </div>
        <ul className="modes-items">
          {profiles.map((p) => (
            <li key={p.id}>
              <button
                type="button"
                className={`modes-item${edited && edited.id === p.id ? " is-selected" : ""}`}
                onClick={(e) => {
                  keyboardFromHere(e.currentTarget, e.target);
                  void showInEditor(p).then(() => live.current && setNotice(null));
                }}
              >
                <ProfileName name={p.name} />
                {p.id === activeId && <span className="modes-badge">Active</span>}
              </button>
            </li>
          ))}
          {isNew && (
            <li>
              <button type="button" className="modes-item is-selected" disabled>
                <ProfileName name={`${edited.name} (unsaved)`} />
              </button>
            </li>
          )}
        </ul>
      </aside>
      <section className="modes-editor settings-panel">
        <SaveNotice notice={notice} onDismiss={() => setNotice(null)} />
        {edited ? (
          <>
            <SettingsSection title="General">
              <SettingsRow label="Profile name">
                <input
                  ref={nameField}
                  type="text"
                  aria-label="Profile name"
                  value={edited.name}
                  maxLength={NAME_LIMIT}
                  spellCheck={false}
                  autoComplete="off"
                  onChange={(e) => edit({ name: cut(e.target.value, NAME_LIMIT) })}
                />
              </SettingsRow>
            </SettingsSection>
            <SettingsSection title="Output">
              <SettingsRow
                label="Input language"
                hint={LANGUAGE_HINT}
                description={
                  isAutomaticLanguage(edited.language)
                    ? "If the text comes out in the wrong language, pick the language you spoke."
                    : undefined
                }
              >
                <LanguageSelect
                  value={language}
                  options={INPUT_LANGUAGES}
                  label="Input language"
                  onChange={(v) => edit({ language: v })}
                />
              </SettingsRow>
              <SettingsRow label="Tone">
                <select value={edited.tone} aria-label="Tone" onChange={(e) => edit({ tone: e.target.value })}>
                  {TONES.map((t) => (
                    <option key={t.value} value={t.value}>
                      {t.label}
                    </option>
                  ))}
                </select>
              </SettingsRow>
            </SettingsSection>
            <SettingsSection
              title="AI instructions"
              description="Tell the AI how to rewrite what you dictate. Leave this blank to just fix grammar, punctuation and wording. Polish selected text ignores these instructions — it always does a light cleanup in the language you typed."
            >
              {edited.kind === "system" && (
                <div className="system-mode-info">
                  ℹ️ This template is from the Quorvel catalog. You can customize it for your needs.
                </div>
              )}
              <SettingsRow layout="stacked">
                <textarea
                  className="modes-prompt"
                  rows={12}
                  maxLength={PROMPT_LIMIT}
                  spellCheck={false}
                  placeholder={PROMPT_PLACEHOLDER}
                  aria-label="AI instructions"
                  value={edited.prompt_template}
                  onChange={(e) => edit({ prompt_template: cut(e.target.value, PROMPT_LIMIT) })}
                />
              </SettingsRow>
            </SettingsSection>
            <div className="modes-actions">
              <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()}>
                {saving ? "Saving…" : isNew ? "Create profile" : "Save profile"}
              </button>
              {!isNew && edited.id !== activeId && (
                <button type="button" className="btn" onClick={() => void setActive()}>
                  Set active
                </button>
              )}
              <button
                type="button"
                className="btn"
                onClick={() => startNew({ ...edited, id: "", name: uniqueProfileName(edited.name, profiles) })}
              >
                Duplicate
              </button>
              {!isNew && (
                <button
                  type="button"
                  className="btn btn-danger"
                  disabled={profiles.length <= 1}
                  title={profiles.length <= 1 ? "Cannot delete the last profile." : undefined}
                  onClick={() => setConfirmOpen(true)}
                >
                  Delete
                </button>
              )}
            </div>
          </>
        ) : (
          <p className="modes-empty">Select or create a profile.</p>
        )}
      </section>
      {confirmOpen && edited && !isNew && (
        <ConfirmDialog
          role="alertdialog"
          title="Delete this profile?"
          body={`This will permanently delete the ${edited.name} profile.`}
          action={deleting ? "Deleting…" : "Delete"}
          busy={deleting}
          onCancel={() => setConfirmOpen(false)}
          onConfirm={() => void remove()}
        />
      )}
      {menuOpen && (
        <ModeMenu
          anchor={newButton}
          entries={catalog}
          loading={!catalogSettled}
          error={catalogError}
          onChoose={(entry) => {
            startNew(entry ? newTemplateProfile(entry, profiles) : newCustomProfile(profiles));
            setMenuOpen(false);
          }}
          onClose={() => setMenuOpen(false)}
        />
      )}
    </div>
  );
}
