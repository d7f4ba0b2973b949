import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "./test/fakeBridge";
import { settle } from "./test/settle";
import { UNREADABLE_REPLY } from "./replies";
import { WINDOW_FAULT_TEXT, WindowBoundary } from "./WindowBoundary";

// Replies as the core writes them.
const SETTINGS = {
  language: "auto",
  tone: "professional",
  hotkey: "CmdOrCtrl+Shift+Space",
  recording_mode: "toggle",
  push_to_talk_hotkey: "AltRight",
  cancel_hotkey: "Escape",
  polish_hotkey: "CmdOrCtrl+Shift+E",
  copy_instead_of_paste: false,
  noise_removal: false,
  dictation_sounds: true,
  input_device: "",
};
const PROFILE = {
  id: "p1",
  name: "Default",
  kind: "custom",
  catalog_slug: "",
  stt_provider: "elevenlabs",
  stt_model: "scribe_v1",
  language: "auto",
  output_mode: "same_language",
  llm_provider: "openai",
  llm_model: "gpt-4.1",
  temperature: 0.3,
  max_tokens: 1024,
  prompt_template: "",
  tone: "professional",
};
const PROFILES = { profiles: [PROFILE], active_profile_id: "p1" };
const CATALOG = [{ id: "c1", slug: "email", name: "Email", description: "", default_tone: "professional", prompt_template: "", sort_order: 1 }];
const ENTRY = {
  id: "h1",
  timestamp_ms: 1_700_000_000_000,
  profile_name: "Default",
  language: "auto",
  tone: "professional",
  output_mode: "same_language",
  prompt_template: "",
  transcript_native: "hello",
  polished_text: "Hello.",
  status: "success",
  kind: "dictation",
};
const SESSION = { logged_in: true, email: "jane@example.com", user_id: "u-1", cloud_mode: true };
const DIALOG = {
  phase: "available",
  title: "A new version is available",
  detail: "Quorvel 2.0 is ready.",
  version: "2.0.0",
  currentVersion: "1.0.0",
  notes: "- faster",
  progress: -1,
  autoInstall: false,
  showOk: false,
};
const DEVICES = [{ id: "mic-1", name: "USB microphone", is_default: true }];
const PREVIEW = { state: "error", transcript: null, error: "No connection.", error_stage: "stt", error_actions: "retry_cancel", profile_name: null };

const without = (o: Record<string, unknown>, key: string) => Object.fromEntries(Object.entries(o).filter(([k]) => k !== key));

// Per command: one good reply and the bad ones of its kind.
const COMMANDS: [string, unknown, [string, unknown][]][] = [
  ["cloud_mode_enabled", true, [["null", null], ["text", "true"], ["{}", {}]]],
  ["dev_tools_enabled", false, [["null", null], ["number", 1]]],
  [
    "get_settings",
    SETTINGS,
    [
      ["hotkey a number", { ...SETTINGS, hotkey: 42 }],
      ["no cancel_hotkey", without(SETTINGS, "cancel_hotkey")],
      ["a switch as text", { ...SETTINGS, noise_removal: "yes" }],
      ["{}", {}],
      ["null", null],
      ["a list", [SETTINGS]],
    ],
  ],
  ["save_settings", SETTINGS, [["input_device null", { ...SETTINGS, input_device: null }], ["{}", {}]]],
  [
    "get_profiles",
    PROFILES,
    [
      ["a profile's language a number", { ...PROFILES, profiles: [{ ...PROFILE, language: 5 }] }],
      ["profiles as text", { ...PROFILES, profiles: "Default" }],
      ["no active id", without(PROFILES, "active_profile_id")],
      ["a profile without name", { ...PROFILES, profiles: [without(PROFILE, "name")] }],
      ["{}", {}],
      ["null", null],
    ],
  ],
  ["save_profile", PROFILES, [["temperature as text", { ...PROFILES, profiles: [{ ...PROFILE, temperature: "0.3" }] }]]],
  ["delete_profile", PROFILES, [["null", null]]],
  ["set_active_profile", PROFILES, [["{}", {}]]],
  ["fetch_mode_catalog", CATALOG, [["text", "Email"], ["sort_order missing", [without(CATALOG[0], "sort_order")]], ["null", null]]],
  [
    "history_list",
    [ENTRY, { id: "h2", timestamp_ms: 1 }],
    [
      ["polished_text an object", [{ ...ENTRY, polished_text: { text: "Hello." } }]],
      ["prompt_template a number", [{ ...ENTRY, prompt_template: 42 }]],
      ["no timestamp_ms", [without(ENTRY, "timestamp_ms")]],
      ["timestamp_ms past the last date", [{ ...ENTRY, timestamp_ms: 8.64e15 + 1 }]],
      ["timestamp_ms before the first date", [{ ...ENTRY, timestamp_ms: -1e16 }]],
      ["an entry that is text", ["Hello."]],
      ["text", "Hello."],
      ["{}", {}],
      ["null", null],
    ],
  ],
  ["list_audio_input_devices", DEVICES, [["text", "USB microphone"], ["is_default as text", [{ ...DEVICES[0], is_default: "yes" }]], ["{}", {}]]],
  ["get_input_device_label", "System default", [["null", null], ["object", { name: "x" }]]],
  ["toast_take_pending", null, [["number", 5], ["list", ["hi"]]]],
  ["preview_get_state", PREVIEW, [["state missing", without(PREVIEW, "state")], ["error a number", { ...PREVIEW, error: 5 }], ["null", null]]],
  [
    "auth_get_config",
    { supabase_url: "http://127.0.0.1:9", supabase_anon_key: "k", site_url: "https://site.test/", cloud_mode: true },
    [["{}", {}], ["null", null]],
  ],
  [
    "auth_get_session",
    { logged_in: false, email: null, user_id: null, cloud_mode: true },
    [["email a number", { ...SESSION, email: 5 }], ["no logged_in", without(SESSION, "logged_in")], ["{}", {}], ["null", null], ["text", "jane"]],
  ],
  ["auth_try_restore", SESSION, [["cloud_mode as text", { ...SESSION, cloud_mode: "true" }]]],
  ["auth_set_session", SESSION, [["null", null]]],
  ["auth_sign_in_password", SESSION, [["user_id a number", { ...SESSION, user_id: 1 }]]],
  ["auth_exchange_handoff", SESSION, [["{}", {}]]],
  ["auth_start_google_loopback", { port: 4000 }, [["port as text", { port: "4000" }], ["null", null]]],
  ["auth_wait_google_loopback", "code-0123456789abcdef", [["null", null], ["number", 5]]],
  [
    "update_dialog_state",
    DIALOG,
    [
      ["notes a number", { ...DIALOG, notes: 5 }],
      ["title an object", { ...DIALOG, title: { text: "New" } }],
      ["no showOk", without(DIALOG, "showOk")],
      ["{}", {}],
      ["text", "available"],
    ],
  ],
];

let bridge: FakeBridge;
let host: typeof import("./host");

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge("main");
  host = await import("./host");
});
afterEach(() => vi.restoreAllMocks());

describe("replies of the wrong shape", () => {
  it.each(COMMANDS.map(([command, good]) => [command, good] as const))("%s takes its own reply", async (command, good) => {
    bridge.answer(command, good);
    await expect(host.invoke(command)).resolves.toEqual(good);
  });

  it.each(COMMANDS.flatMap(([command, , bad]) => bad.map(([what, value]) => [command, what, value] as const)))(
    "%s: %s is refused with one clear text",
    async (command, _what, value) => {
      bridge.answer(command, () => value);
      // The fake bridge turns undefined into null; send the value as is.
      const post = window.webkit!.messageHandlers!.quorvel!;
      const original = post.postMessage.bind(post);
      post.postMessage = async (raw) => (JSON.parse(raw).command === command ? JSON.stringify({ ok: true, value }) : original(raw));
      await expect(host.invoke(command)).rejects.toBe(UNREADABLE_REPLY);
    },
  );

  it.each([
    ["an empty envelope", "{}"],
    ["no ok flag", JSON.stringify({ value: SETTINGS })],
    ["a failure without text", JSON.stringify({ ok: false })],
    ["a failure with a number", JSON.stringify({ ok: false, error: 5 })],
    ["a failure with empty text", JSON.stringify({ ok: false, error: "  " })],
    ["null", "null"],
    ["a list", "[]"],
    ["not JSON", "<html>"],
  ])("an envelope with %s is refused with the same text", async (_what, raw) => {
    window.webkit!.messageHandlers!.quorvel!.postMessage = async () => raw;
    await expect(host.invoke("get_settings")).rejects.toBe(UNREADABLE_REPLY);
  });
});

// The views themselves, with the faults that used to blank their windows.
describe("windows meeting a bad reply", () => {
  const shown = () => document.body.textContent ?? "";

  it.each([
    ["polished_text an object", [{ ...ENTRY, polished_text: { text: "Hello." } }]],
    ["prompt_template a number", [{ ...ENTRY, prompt_template: 42 }]],
    ["an entry without timestamp_ms", [without(ENTRY, "timestamp_ms")]],
    ["text where a list belongs", "Hello."],
  ])("History with %s says so and keeps its search and Clear all", async (_what, reply) => {
    bridge.answer("history_list", reply);
    const { HistoryPage } = await import("./settings/pages/HistoryPage");
    render(<HistoryPage devTools={false} active />);
    await settle();
    expect(document.querySelector(".history-error")?.textContent).toBe(UNREADABLE_REPLY);
    expect(shown()).not.toMatch(/invalid date|undefined|is not a function/i);
    const search = screen.getByLabelText("Search history") as HTMLInputElement;
    fireEvent.change(search, { target: { value: "x" } });
    expect(search.value).toBe("x");
  });

  it("History with an empty envelope shows the clear text, not undefined", async () => {
    window.webkit!.messageHandlers!.quorvel!.postMessage = async () => "{}";
    const { HistoryPage } = await import("./settings/pages/HistoryPage");
    render(<HistoryPage devTools={false} active />);
    await settle();
    expect(document.querySelector(".history-error")?.textContent).toBe(UNREADABLE_REPLY);
  });

  it.each([
    ["hotkey a number", { ...SETTINGS, hotkey: 42 }],
    ["null", null],
  ])("Configuration with %s says so and offers Retry, not a form of defaults", async (_what, reply) => {
    bridge.answer("list_audio_input_devices", DEVICES);
    bridge.answer("get_settings", () => reply);
    const { ConfigurationPage } = await import("./settings/pages/ConfigurationPage");
    render(
      <div className="app-content">
        <ConfigurationPage devTools={false} />
      </div>,
    );
    await settle();
    expect(document.querySelector(".save-notice")?.textContent).toBe(UNREADABLE_REPLY);
    expect(document.querySelectorAll(".shortcut-recorder")).toHaveLength(0);
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });

  it.each([
    ["a profile's language a number", { ...PROFILES, profiles: [{ ...PROFILE, language: 5 }] }],
    ["profiles as text", { profiles: "Default", active_profile_id: "p1" }],
    ["{}", {}],
  ])("Modes with %s says so and offers Retry, not an empty list", async (_what, reply) => {
    bridge.answer("fetch_mode_catalog", CATALOG);
    bridge.answer("get_profiles", reply);
    const { ModesPage } = await import("./settings/pages/ModesPage");
    render(
      <div className="app-content">
        <ModesPage devTools={false} />
      </div>,
    );
    await settle();
    expect(document.querySelector(".save-notice")?.textContent).toBe(UNREADABLE_REPLY);
    expect(shown()).not.toMatch(/is not a function|undefined/);
    expect(screen.queryByText("+ New")).toBeNull();
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });

  it("Account with an e-mail that is a number says so and keeps the sign-in form", async () => {
    bridge.answer("auth_get_config", { supabase_url: "http://127.0.0.1:9", supabase_anon_key: "k", site_url: "https://site.test/" });
    bridge.answer("auth_get_session", { ...SESSION, email: 5 });
    const { AccountPage } = await import("./settings/pages/AccountPage");
    render(<AccountPage asLoginGate initialSession={null} externalNotice={null} onSessionChange={() => {}} onExternalNoticeDismiss={() => {}} />);
    await settle();
    expect(document.querySelector(".save-notice")?.textContent).toBe(UNREADABLE_REPLY);
    expect(document.querySelector("form")).not.toBeNull();
  });

  it.each([
    ["notes a number", { ...DIALOG, notes: 5 }],
    ["title an object", { ...DIALOG, title: { text: "New" } }],
  ])("the update dialog with %s keeps a Close that closes the window", async (_what, reply) => {
    bridge = installFakeBridge("update-dialog");
    vi.resetModules();
    bridge.answer("update_dialog_state", reply);
    const { UpdateDialog } = await import("./views/UpdateDialog");
    render(<UpdateDialog />);
    await settle();
    expect(screen.getByRole("alert").textContent).toContain(WINDOW_FAULT_TEXT);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await settle();
    expect(bridge.commands()).toEqual(["update_dialog_state", "update_dialog_close", "plugin:window|close"]);
  });

  it("the update dialog drops an event of the wrong shape and keeps the state it shows", async () => {
    bridge = installFakeBridge("update-dialog");
    vi.resetModules();
    bridge.answer("update_dialog_state", DIALOG);
    const { UpdateDialog } = await import("./views/UpdateDialog");
    render(<UpdateDialog />);
    await settle();
    act(() => bridge.emit("update-dialog:state", { ...DIALOG, title: { text: "x" } }));
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(DIALOG.title);
  });

  it("a fault while rendering leaves the message and the way on", async () => {
    const Broken = (): never => {
      throw new TypeError("(e?.profiles ?? []).map is not a function");
    };
    const run = vi.fn();
    render(
      <WindowBoundary action={{ label: "Reload", run }}>
        <Broken />
      </WindowBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toBe(`${WINDOW_FAULT_TEXT}Reload`);
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    expect(run).toHaveBeenCalledOnce();
  });
});
