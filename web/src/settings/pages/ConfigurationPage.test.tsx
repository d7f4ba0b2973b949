import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fail, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { settle } from "../../test/settle";

const STORED = {
  hotkey: "CmdOrCtrl+Shift+Space",
  push_to_talk_hotkey: "AltRight",
  cancel_hotkey: "Escape",
  polish_hotkey: "CmdOrCtrl+Shift+E",
  copy_instead_of_paste: false,
  noise_removal: true,
  dictation_sounds: false,
  input_device: "usb",
  extra: "ignored",
};
const DEVICES = [
  { id: "builtin", name: "Built-in", is_default: true },
  { id: "usb", name: "USB Mic", is_default: false },
];


async function mountConfig(setup: (b: FakeBridge) => void) {
  vi.resetModules();
  const bridge = installFakeBridge("main");
  bridge.answer("list_audio_input_devices", DEVICES);
  bridge.answer("get_settings", STORED);
  setup(bridge);
  const { ConfigurationPage } = await import("./ConfigurationPage");
  render(
    <div className="app-content">
      <ConfigurationPage devTools={false} />
    </div>,
  );
  await settle();
  return bridge;
}

const sent = (b: FakeBridge) => b.calls.filter((c) => c.command === "save_settings").map((c) => c.args);
const notice = () => document.querySelector(".save-notice")?.textContent ?? null;
const mic = () => screen.getByLabelText("Microphone") as HTMLSelectElement;

describe("configuration page", () => {
  it("shows the stored values and sends all nine keys on an unchanged save", async () => {
    const bridge = await mountConfig((b) => b.answer("save_settings", STORED));
    expect([...mic().options].map((o) => o.text)).toEqual(["System default", "Built-in (Default)", "USB Mic"]);
    expect(mic().value).toBe("usb");
    expect((screen.getByLabelText("Noise removal") as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText("Dictation sounds") as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByText("Save"));
    await settle();
    expect(sent(bridge)).toEqual([
      {
        hotkey: "CmdOrCtrl+Shift+Space",
        recordingMode: "both",
        pushToTalkHotkey: "AltRight",
        cancelHotkey: "Escape",
        polishHotkey: "CmdOrCtrl+Shift+E",
        copyInsteadOfPaste: false,
        noiseRemoval: true,
        dictationSounds: false,
        inputDevice: "usb",
      },
    ]);
    expect(notice()).toBe("Settings saved successfully");
  });

  it("names each shortcut recorder by its row", async () => {
    await mountConfig(() => {});
    const names = [...document.querySelectorAll(".shortcut-recorder-target")].map((e) => e.getAttribute("aria-label"));
    expect(names).toEqual([
      "Toggle recording shortcut",
      "Cancel recording shortcut",
      "Push to Talk shortcut",
      "Polish selected text shortcut",
    ]);
  });

  it("saves an unplugged microphone as the system default and shows the reply's values", async () => {
    const bridge = await mountConfig((b) => {
      b.answer("list_audio_input_devices", DEVICES.slice(0, 1));
      b.answer("save_settings", { ...STORED, input_device: "", hotkey: "Alt+KeyQ" });
    });
    expect(mic().value).toBe("");
    const refreshes: string[] = [];
    window.addEventListener("zenuk:mic-label-refresh", () => refreshes.push("refresh"));
    fireEvent.click(screen.getByText("Save"));
    await settle();
    expect(sent(bridge)[0].inputDevice).toBe("");
    expect(refreshes).toEqual(["refresh"]);
    const keycaps = [...document.querySelectorAll(".shortcut-keycaps")][0].textContent;
    expect(keycaps).toBe("AltQ");
  });

  it("keeps the edits and shows the core's refusal unchanged", async () => {
    const text = "Cancel recording key must be different from the Push to Talk key.";
    const bridge = await mountConfig((b) => b.answer("save_settings", fail(text)));
    fireEvent.click(screen.getByLabelText("Copy instead of paste"));
    fireEvent.click(screen.getByText("Save"));
    await settle();
    expect(notice()).toBe(text);
    expect((screen.getByLabelText("Copy instead of paste") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByLabelText("Noise removal"));
    expect(notice()).toBeNull();
    expect(sent(bridge)).toHaveLength(1);
  });

  it("names the desktop command of each shortcut only where the desktop must bind them", async () => {
    const COMMANDS = {
      toggle: "/opt/q/bin/quorvel --toggle-recording",
      push_to_talk_press: "/opt/q/bin/quorvel --push-to-talk-press",
      push_to_talk_release: "/opt/q/bin/quorvel --push-to-talk-release",
      cancel: "/opt/q/bin/quorvel --cancel-recording",
      polish: "/opt/q/bin/quorvel --polish-selection",
    };
    const cases = [
      { name: "X11", reply: { desktop_binds: false, notice: null, commands: COMMANDS }, codes: [], notice: false },
      {
        name: "Wayland",
        reply: { desktop_binds: true, notice: null, commands: COMMANDS },
        codes: [COMMANDS.toggle, COMMANDS.cancel, COMMANDS.push_to_talk_press, COMMANDS.push_to_talk_release, COMMANDS.polish],
        notice: false,
      },
      {
        name: "Wayland after the portal fell back",
        reply: { desktop_binds: true, notice: "Portal fell back.", commands: COMMANDS },
        codes: [COMMANDS.toggle, COMMANDS.cancel, COMMANDS.push_to_talk_press, COMMANDS.push_to_talk_release, COMMANDS.polish],
        notice: true,
      },
    ];
    for (const c of cases) {
      document.body.innerHTML = "";
      await mountConfig((b) => b.answer("desktop_shortcuts", c.reply));
      const codes = [...document.querySelectorAll(".shortcut-desktop-binding code")].map((e) => e.textContent);
      expect(codes, c.name).toEqual(c.codes);
      expect(document.querySelector(".shortcut-desktop-notice")?.textContent ?? null, c.name).toBe(
        c.notice ? "Portal fell back." : null,
      );
    }
  });

  // A reply without one of the keys is refused where it enters the page (the
  // core always sends all of them); empty shortcuts fall back to the defaults.
  it("applies defaults for empty reply values", async () => {
    await mountConfig((b) => b.answer("get_settings", { ...STORED, cancel_hotkey: "", polish_hotkey: "" }));
    const caps = [...document.querySelectorAll(".shortcut-keycaps")].map((e) => e.textContent);
    expect(caps[1]).toBe("Esc");
    expect(caps[3]).toBe("CtrlShiftE");
  });

  it("on config:synced keeps what the user typed and unsaved, takes the rest, and keeps the notice", async () => {
    const bridge = await mountConfig((b) => b.answer("save_settings", fail("Failed to save config")));
    fireEvent.click(screen.getByLabelText("Noise removal"));
    expect((screen.getByLabelText("Noise removal") as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByText("Save"));
    await settle();
    // The account's copy arrives: sounds on, noise removal on.
    bridge.answer("get_settings", { ...STORED, dictation_sounds: true });
    act(() => bridge.emit("config:synced"));
    await settle();
    expect((screen.getByLabelText("Noise removal") as HTMLInputElement).checked).toBe(false);
    expect((screen.getByLabelText("Dictation sounds") as HTMLInputElement).checked).toBe(true);
    expect(notice()).toBe("Failed to save config");

    // Once saved, the edit is the stored value: a later copy is taken whole.
    bridge.answer("save_settings", { ...STORED, noise_removal: false, dictation_sounds: true });
    fireEvent.click(screen.getByText("Save"));
    await settle();
    expect(sent(bridge).at(-1)).toMatchObject({ noiseRemoval: false, dictationSounds: true });
    bridge.answer("get_settings", { ...STORED, noise_removal: true });
    act(() => bridge.emit("config:synced"));
    await settle();
    expect((screen.getByLabelText("Noise removal") as HTMLInputElement).checked).toBe(true);
  });

  it("names each reset and info button by its row, the hint as the info button's description", async () => {
    await mountConfig((b) =>
      b.answer("get_settings", { ...STORED, hotkey: "Alt+K", push_to_talk_hotkey: "F8", cancel_hotkey: "F9", polish_hotkey: "Alt+P" }),
    );
    const resets = screen.getAllByRole("button", { name: /^Reset .* to default$/ }).map((b) => b.getAttribute("aria-label"));
    expect(resets).toEqual([
      "Reset Toggle recording to default",
      "Reset Cancel recording to default",
      "Reset Push to Talk to default",
      "Reset Polish selected text to default",
    ]);
    const about = screen.getAllByRole("button", { name: /^About / });
    expect(about.map((b) => b.getAttribute("aria-label"))).toEqual([
      "About Toggle recording",
      "About Cancel recording",
      "About Push to Talk",
      "About Polish selected text",
      "About Microphone",
      "About Copy instead of paste",
      "About Noise removal",
      "About Dictation sounds",
    ]);
    const mic = screen.getByRole("button", { name: "About Microphone" });
    expect(document.getElementById(mic.getAttribute("aria-describedby")!)?.textContent).toBe(
      "Input device used for dictation. System default follows the OS mic. List updates when devices are plugged or unplugged.",
    );
    // The hint's text is the description, never part of a name.
    for (const b of screen.getAllByRole("button")) expect((b.getAttribute("aria-label") ?? "").length).toBeLessThan(60);
  });

  it("a settings read the core never answers ends in the error with Retry", async () => {
    // Real time still passes for the page's own turns; the limit is jumped.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      let held!: { release: () => void };
      const bridge = await mountConfig((b) => (held = b.hold("get_settings")));
      expect(screen.getByText("Loading…")).toBeTruthy();
      await act(async () => void (await vi.advanceTimersByTimeAsync(20_000)));
      expect(notice()).toBe("The app did not answer in time. Try again.");
      expect(screen.queryByText("Save")).toBeNull();
      held.release();
      bridge.answer("get_settings", STORED);
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      await settle();
      expect(screen.getByText("Save")).toBeTruthy();
    } finally {
      error.mockRestore();
      vi.useRealTimers();
    }
  });

  it.each([
    ["a failed command", fail("Not signed in"), "Not signed in"],
    ["a reply it refuses", { ...STORED, hotkey: 7 }, "The app sent a reply this window cannot read. Try again."],
  ])("after %s it offers Retry, never a form that would save the defaults", async (_, answer, text) => {
    const bridge = await mountConfig((b) => {
      b.answer("get_settings", answer);
      b.answer("save_settings", STORED);
    });
    expect(notice()).toBe(text);
    expect(screen.queryByText("Save")).toBeNull();
    expect(screen.queryByLabelText("Dictation sounds")).toBeNull();
    expect(document.querySelectorAll(".shortcut-recorder")).toHaveLength(0);
    bridge.answer("get_settings", STORED);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(notice()).toBeNull();
    expect((screen.getByLabelText("Noise removal") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByText("Save"));
    await settle();
    expect(sent(bridge)).toHaveLength(1);
    expect(sent(bridge)[0]).toMatchObject({ noiseRemoval: true, dictationSounds: false, inputDevice: "usb" });
  });

  it("a failed reload after a good one keeps the stored values on the form", async () => {
    const bridge = await mountConfig(() => {});
    bridge.answer("get_settings", fail("Failed to read config"));
    act(() => bridge.emit("config:synced"));
    await settle();
    expect(notice()).toBe("Failed to read config");
    expect((screen.getByLabelText("Noise removal") as HTMLInputElement).checked).toBe(true);
  });
});

describe("shortcut recorder", () => {
  async function recorder(kind: "toggle" | "ptt" | "cancel" | "polish", value: string) {
    vi.resetModules();
    installFakeBridge("main");
    const { ShortcutRecorder } = await import("../ShortcutRecorder");
    const onChange = vi.fn();
    const outside = vi.fn();
    render(
      <form onSubmit={outside} onKeyDown={outside}>
        <ShortcutRecorder kind={kind} value={value} onChange={onChange} />
      </form>,
    );
    return { onChange, outside };
  }
  const key = (type: "keydown" | "keyup", init: KeyboardEventInit) => {
    const e = new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init });
    act(() => {
      (document.activeElement ?? document.body).dispatchEvent(e);
    });
    return e;
  };

  it("records a combination without other controls seeing the keys", async () => {
    const { onChange, outside } = await recorder("toggle", "CmdOrCtrl+Shift+Space");
    fireEvent.click(screen.getByRole("button", { name: "Set shortcut" }));
    expect(screen.getByText("Recording…")).toBeTruthy();
    key("keydown", { code: "ShiftLeft", key: "Shift", shiftKey: true });
    const e = key("keydown", { code: "KeyK", key: "K", ctrlKey: true, shiftKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(onChange).toHaveBeenCalledWith("CmdOrCtrl+Shift+K");
    expect(outside).not.toHaveBeenCalled();
    expect(screen.queryByText("Recording…")).toBeNull();
  });

  it("takes a lone modifier at its release for toggle, and Enter without submitting", async () => {
    const { onChange, outside } = await recorder("toggle", "CmdOrCtrl+Shift+Space");
    fireEvent.click(screen.getByRole("button", { name: "Set shortcut" }));
    key("keydown", { code: "AltRight", key: "Alt", altKey: true });
    expect(onChange).not.toHaveBeenCalled();
    key("keyup", { code: "AltRight", key: "Alt" });
    expect(onChange).toHaveBeenCalledWith("AltRight");
    fireEvent.click(screen.getByRole("button", { name: "Set shortcut" }));
    key("keydown", { code: "Enter", key: "Enter" });
    expect(onChange).toHaveBeenLastCalledWith("Enter");
    expect(outside).not.toHaveBeenCalled();
  });

  it("polish keeps listening after a key without modifier, showing why", async () => {
    const { onChange } = await recorder("polish", "CmdOrCtrl+Shift+E");
    fireEvent.click(screen.getByRole("button", { name: "Set shortcut" }));
    key("keydown", { code: "KeyE", key: "e" });
    expect(screen.getByText("Use a shortcut that includes a modifier key.")).toBeTruthy();
    key("keydown", { code: "KeyE", key: "E", shiftKey: true });
    expect(onChange).toHaveBeenCalledWith("Shift+E");
    expect(screen.queryByText("Use a shortcut that includes a modifier key.")).toBeNull();
  });

  it("stops on × or focus loss without a value; reset shows only off the default", async () => {
    const { onChange } = await recorder("ptt", "MetaRight");
    expect(screen.getByRole("button", { name: "Reset to default" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Set shortcut" }));
    expect(screen.queryByRole("button", { name: "Reset to default" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Set shortcut" }));
    act(() => void window.dispatchEvent(new Event("blur")));
    expect(screen.queryByText("Recording…")).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Reset to default" }));
    expect(onChange).toHaveBeenCalledWith("AltRight");
  });
});
