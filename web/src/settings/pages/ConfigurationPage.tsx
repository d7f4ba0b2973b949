import { Fragment, useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { invoke, listen } from "../../host";
import { LoadPending, SaveNotice, SettingsRow, SettingsSection } from "../controls";
import { defaultShortcut, detectPlatform } from "../keys";
import {
  AUDIO_INPUTS_CHANGED,
  pollMicrophones,
  requestMicLabelRefresh,
  startMicrophonePoll,
  type AudioInputDevice,
} from "../micPoll";
import { errorText, type Notice } from "../notice";
import { ShortcutRecorder } from "../ShortcutRecorder";

type SettingsView = {
  hotkey?: string;
  push_to_talk_hotkey?: string;
  cancel_hotkey?: string;
  polish_hotkey?: string;
  copy_instead_of_paste?: boolean;
  noise_removal?: boolean;
  dictation_sounds?: boolean;
  input_device?: string;
};

// Where the desktop keeps global shortcuts to itself (a Wayland session),
// its own keyboard settings must bind them to these commands.
type DesktopShortcuts = {
  desktop_binds?: boolean;
  notice?: string | null;
  commands?: Partial<Record<"toggle" | "push_to_talk_press" | "push_to_talk_release" | "cancel" | "polish", string>>;
};

type Values = {
  hotkey: string;
  pushToTalk: string;
  cancel: string;
  polish: string;
  copyInsteadOfPaste: boolean;
  noiseRemoval: boolean;
  dictationSounds: boolean;
  inputDevice: string;
};


function applySettingsView(v: SettingsView, current: Values): Values {
  return {
    ...current,
    hotkey: v.hotkey ?? current.hotkey,
    pushToTalk: v.push_to_talk_hotkey ?? current.pushToTalk,
    cancel: v.cancel_hotkey || "Escape",
    polish: v.polish_hotkey || "CmdOrCtrl+Shift+E",
    copyInsteadOfPaste: Boolean(v.copy_instead_of_paste),
    noiseRemoval: Boolean(v.noise_removal),
    dictationSounds: v.dictation_sounds !== false,
    inputDevice: v.input_device ?? "",
  };
}

const SHORTCUT_ROWS = [
  {
    kind: "toggle",
    field: "hotkey",
    label: "Toggle recording",
    description: "Starts and stops recordings",
    hint: "Press once to start, press again to stop. Click the shortcut, then press any key or combination you want to use. Works together with Push to Talk.",
  },
  {
    kind: "cancel",
    field: "cancel",
    label: "Cancel recording",
    description: "Discards the active recording",
    hint: "Press during a recording to discard it. Must be different from your Push to Talk & Toggle recording keys.",
  },
  {
    kind: "ptt",
    field: "pushToTalk",
    label: "Push to Talk",
    description: "Hold to record, release when done",
    hint: "Hold this key to record, release to stop — a single modifier key works well. Works at the same time as Toggle recording.",
  },
  {
    kind: "polish",
    field: "polish",
    label: "Polish selected text",
    description:
      "Select text in any app, then press this to clean up grammar and wording, in the same language and tone.",
    hint: "Fixes grammar, spelling, punctuation and awkward phrasing only — it does not translate, restyle, or use your Mode's AI instructions. Must include a modifier key.(e.g., Shift+Z or Ctrl/Cmd+Shift+Z)",
  },
] as const;

function DesktopBinding({ kind, desktop }: { kind: (typeof SHORTCUT_ROWS)[number]["kind"]; desktop: DesktopShortcuts }) {
  const c = desktop.commands ?? {};
  const commands =
    kind === "ptt"
      ? [
          { when: "On press", command: c.push_to_talk_press },
          { when: "On release", command: c.push_to_talk_release },
        ]
      : [{ when: "Command", command: c[kind] }];
  return (
    <div className="settings-row-description shortcut-desktop-binding">
      <p>In a Wayland session this shortcut works only over X11 windows: bind it in your desktop's keyboard settings to run</p>
      {commands.map(
        (entry) =>
          entry.command && (
            <p key={entry.when}>
              {entry.when}: <code>{entry.command}</code>
            </p>
          ),
      )}
    </div>
  );
}

const SWITCH_ROWS = [
  {
    field: "copyInsteadOfPaste",
    label: "Copy instead of paste",
    hint: "Copy polished text to the clipboard instead of pasting",
  },
  {
    field: "noiseRemoval",
    label: "Noise removal",
    hint: "Cleans up background noise so your voice is clearer. Processing may take a bit longer when enabled.",
  },
  {
    field: "dictationSounds",
    label: "Dictation sounds",
    hint: "Plays a short, quiet sound when recording starts and when your text is pasted. Turn this off for silent use in meetings.",
  },
] as const;

export function ConfigurationPage(_props: { devTools: boolean }) {
  const [values, setValues] = useState<Values>(() => ({
    hotkey: "CmdOrCtrl+Shift+Space",
    pushToTalk: defaultShortcut("ptt", detectPlatform()),
    cancel: "Escape",
    polish: "CmdOrCtrl+Shift+E",
    copyInsteadOfPaste: false,
    noiseRemoval: false,
    dictationSounds: true,
    inputDevice: "",
  }));
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [desktop, setDesktop] = useState<DesktopShortcuts>({});
  const [notice, setNotice] = useState<Notice>(null);
  const [saving, setSaving] = useState(false);
  // Until a load has succeeded the page holds only defaults, which it must
  // never offer to save: it shows why and a Retry instead of the form.
  const [loaded, setLoaded] = useState(false);
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const live = useRef(true);
  // Fields changed here since the last save: a load that comes meanwhile
  // (the account's copy arriving) leaves what the user typed in them.
  const edited = useRef(new Set<keyof Values>());

  const load = useCallback(async () => {
    startMicrophonePoll();
    const [settings, list] = await Promise.allSettled([invoke<SettingsView>("get_settings"), pollMicrophones()]);
    if (!live.current) return;
    if (settings.status === "rejected") {
      const message = errorText(settings.reason);
      setLoadFailure(message);
      setNotice({ kind: "error", message });
      return;
    }
    setValues((v) => {
      const next = applySettingsView(settings.value ?? {}, v);
      for (const field of edited.current) (next as Record<keyof Values, unknown>)[field] = v[field];
      return next;
    });
    setLoaded(true);
    setLoadFailure(null);
    if (list.status === "fulfilled") setDevices(list.value);
    try {
      const reply = await invoke<DesktopShortcuts>("desktop_shortcuts");
      if (live.current) setDesktop(reply ?? {});
    } catch {
      // Without the answer the rows show no desktop binding.
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    const changed = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (Array.isArray(detail)) setDevices(detail as AudioInputDevice[]);
    };
    window.addEventListener(AUDIO_INPUTS_CHANGED, changed);
    let release: (() => void) | null = null;
    listen("config:synced", () => live.current && void load())
      .then((unlisten) => (live.current ? (release = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live.current = false;
      window.removeEventListener(AUDIO_INPUTS_CHANGED, changed);
      release?.();
    };
  }, [load]);

  const set = <K extends keyof Values>(field: K, value: Values[K]) => {
    edited.current.add(field);
    setValues((v) => ({ ...v, [field]: value }));
    setNotice(null);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setSaving(true);
    setNotice(null);
    // A stored microphone that is no longer plugged in is saved as the system default.
    const inputDevice = values.inputDevice === "" || devices.some((d) => d.id === values.inputDevice) ? values.inputDevice : "";
    try {
      const reply = await invoke<SettingsView>("save_settings", {
        hotkey: values.hotkey,
        recordingMode: "both",
        pushToTalkHotkey: values.pushToTalk,
        cancelHotkey: values.cancel,
        polishHotkey: values.polish,
        copyInsteadOfPaste: values.copyInsteadOfPaste,
        noiseRemoval: values.noiseRemoval,
        dictationSounds: values.dictationSounds,
        inputDevice,
      });
      if (!live.current) return;
      edited.current.clear();
      setValues((v) => applySettingsView(reply ?? {}, v));
      requestMicLabelRefresh();
      setNotice({ kind: "success", message: "Settings saved successfully" });
    } catch (err) {
      if (live.current) setNotice({ kind: "error", message: errorText(err) });
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const retry = () => {
    setLoadFailure(null);
    setNotice(null);
    void load();
  };

  const chosen = devices.some((d) => d.id === values.inputDevice) ? values.inputDevice : "";
  if (!loaded)
    return (
      <div className="settings-form config-form settings-panel">
        <LoadPending failure={loadFailure} onRetry={retry} />
      </div>
    );
  return (
    <form className="settings-form config-form settings-panel" onSubmit={(e) => void submit(e)}>
      <SaveNotice notice={notice} onDismiss={() => setNotice(null)} />
      <SettingsSection title="Keyboard shortcuts">
        {desktop.desktop_binds && desktop.notice && (
          <p className="settings-row-description shortcut-desktop-notice">{desktop.notice}</p>
        )}
        {SHORTCUT_ROWS.map((row) => (
          <Fragment key={row.kind}>
            <SettingsRow label={row.label} description={row.description} hint={row.hint}>
              <ShortcutRecorder
                kind={row.kind}
                name={`${row.label} shortcut`}
                row={row.label}
                value={values[row.field]}
                onChange={(v) => set(row.field, v)}
              />
            </SettingsRow>
            {desktop.desktop_binds && <DesktopBinding kind={row.kind} desktop={desktop} />}
          </Fragment>
        ))}
      </SettingsSection>
      <SettingsSection title="Recording">
        <SettingsRow
          label="Microphone"
          hint="Input device used for dictation. System default follows the OS mic. List updates when devices are plugged or unplugged."
        >
          <select
            aria-label="Microphone"
            value={chosen}
            onFocus={() => {
              void pollMicrophones().then((list) => live.current && setDevices(list));
            }}
            onChange={(e) => set("inputDevice", e.target.value)}
          >
            <option value="">System default</option>
            {devices.map((d) => (
              <option key={d.id} value={d.id}>
                {d.is_default ? `${d.name} (Default)` : d.name}
              </option>
            ))}
          </select>
        </SettingsRow>
        {SWITCH_ROWS.map((row) => (
          <SettingsRow key={row.field} label={row.label} hint={row.hint}>
            <input
              type="checkbox"
              className="settings-row-checkbox"
              aria-label={row.label}
              checked={values[row.field]}
              onChange={(e) => set(row.field, e.target.checked)}
            />
          </SettingsRow>
        ))}
      </SettingsSection>
      <div className="settings-actions">
        <button type="submit" className="btn-primary" disabled={saving}>
          {saving ? "Saving…" : "Save"}
        </button>
      </div>
    </form>
  );
}
