import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fail, type FakeBridge } from "../test/fakeBridge";
import { installSettingsBridge, SIGNED_IN, SIGNED_OUT } from "../test/settingsBridge";
import { settle } from "../test/settle";

async function mountSettings(setup: (b: FakeBridge) => void) {
  vi.resetModules();
  const bridge = installSettingsBridge();
  setup(bridge);
  const { SettingsApp } = await import("./SettingsApp");
  const micPoll = await import("./micPoll");
  const view = render(<SettingsApp />);
  return { bridge, view, micPoll };
}

const gate = () => document.querySelector(".app--login");
const layout = () => document.querySelector(".app-nav");

describe("settings window start-up", () => {
  it("signed out in cloud mode: Loading…, then the gate, and no microphone poll", async () => {
    const { bridge, micPoll } = await mountSettings((b) => {
      b.answer("auth_try_restore", fail("No saved session."));
      b.answer("auth_get_session", SIGNED_OUT);
    });
    expect(screen.getByText("Loading…")).toBeTruthy();
    await settle();
    expect(gate()).not.toBeNull();
    expect(micPoll.micPollStarted()).toBe(false);
    expect(bridge.commands().slice(0, 4)).toEqual(["dev_tools_enabled", "cloud_mode_enabled", "auth_try_restore", "auth_get_session"]);
    expect(document.querySelector(".app-titlebar-drag")!.getAttribute("data-quorvel-drag-region")).toBe("true");
  });

  it("cloud mode off: the layout without an account chip", async () => {
    await mountSettings((b) => b.answer("cloud_mode_enabled", false));
    await settle();
    expect(layout()).not.toBeNull();
    expect(document.querySelector(".app-nav-chip")).toBeNull();
  });

  it("a failing cloud-mode question shows the gate: nobody counts as signed in without a session", async () => {
    await mountSettings((b) => b.answer("cloud_mode_enabled", fail("boom")));
    await settle();
    expect(gate()).not.toBeNull();
  });

  it("signed in: the layout with the chip's initials and name", async () => {
    await mountSettings((b) => b.answer("auth_try_restore", SIGNED_IN));
    await settle();
    expect(document.querySelector(".app-nav-avatar")!.textContent).toBe("JD");
    expect(document.querySelector(".app-nav-chip-name")!.textContent).toBe("Jane Doe");
    expect(screen.getByRole("button", { name: "Microphone: USB Mic (Default). Open Configuration to change." })).toBeTruthy();
  });
});

describe("tabs, revocation and notices", () => {
  it("makes each tab on first visit, keeps it hidden, and starts fresh after a revocation", async () => {
    const { bridge } = await mountSettings((b) => b.answer("auth_try_restore", SIGNED_IN));
    await settle();
    const tabs = () => [...document.querySelectorAll<HTMLElement>(".app-tab")].map((t) => `${t.dataset.tab}:${t.hidden}`);
    expect(tabs()).toEqual(["modes:false"]);
    fireEvent.click(screen.getByRole("button", { name: "History" }));
    fireEvent.click(screen.getByRole("button", { name: "Configuration" }));
    expect(tabs()).toEqual(["modes:true", "configuration:false", "history:true"]);

    bridge.answer("auth_try_restore", fail("No saved session."));
    bridge.answer("auth_get_session", SIGNED_OUT);
    act(() => bridge.emit("auth:session-revoked"));
    expect(gate()).not.toBeNull();
    await settle();
    bridge.answer("auth_try_restore", SIGNED_IN);
    act(() => bridge.emit("auth:session-revoked"));
    await settle();
    expect(tabs()).toEqual(["modes:false"]);
  });

  it("a new user id gets a fresh layout; the same id keeps it", async () => {
    const { bridge } = await mountSettings((b) => b.answer("auth_try_restore", SIGNED_IN));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "History" }));
    const chip = () => document.querySelector<HTMLElement>(".app-nav-chip")!;
    fireEvent.click(chip());
    bridge.answer("auth_try_restore", { ...SIGNED_IN, email: "jane@example.com" });
    act(() => bridge.emit("settings:show-notice", { kind: "auth", message: "dropped" }));
    // Revocation with an immediate new session of the same user.
    act(() => bridge.emit("auth:session-revoked"));
    await settle();
    bridge.answer("auth_try_restore", { ...SIGNED_IN, user_id: "u2" });
    act(() => bridge.emit("auth:session-revoked"));
    await settle();
    expect([...document.querySelectorAll<HTMLElement>(".app-tab")].map((t) => t.dataset.tab)).toEqual(["modes"]);
  });

  it("a notice during loading is shown by the gate; blank ones are ignored", async () => {
    let releaseCloud!: () => void;
    const { bridge } = await mountSettings((b) => {
      releaseCloud = b.hold("cloud_mode_enabled").release;
      b.answer("auth_try_restore", fail("No saved session."));
      b.answer("auth_get_session", SIGNED_OUT);
    });
    await settle();
    act(() => bridge.emit("settings:show-notice", { kind: "auth", message: "Your session expired." }));
    act(() => bridge.emit("settings:show-notice", { kind: "auth", message: "   " }));
    releaseCloud();
    await settle();
    expect(gate()!.querySelector(".save-notice--error")!.textContent).toBe("Your session expired.");
  });

  it("a notice sent before the page listened is taken from the core, once, and the one heard is taken there too", async () => {
    const kept = [{ kind: "auth", message: "Sign in to use Quorvel." }];
    const { bridge } = await mountSettings((b) => {
      b.answer("auth_try_restore", fail("No saved session."));
      b.answer("auth_get_session", SIGNED_OUT);
      b.answer("auth_take_notice", () => kept.shift() ?? null);
    });
    await settle();
    expect(gate()!.querySelector(".save-notice--error")!.textContent).toBe("Sign in to use Quorvel.");
    expect(bridge.commands().filter((c) => c === "auth_take_notice")).toHaveLength(1);
    act(() => bridge.emit("settings:show-notice", { kind: "auth", message: "Please sign in again." }));
    await settle();
    expect(gate()!.querySelector(".save-notice--error")!.textContent).toBe("Please sign in again.");
    expect(bridge.commands().filter((c) => c === "auth_take_notice")).toHaveLength(2);
  });

  it("a notice during loading is dropped when the check ends signed in, and not shown later by the gate", async () => {
    let releaseCloud!: () => void;
    const { bridge } = await mountSettings((b) => {
      releaseCloud = b.hold("cloud_mode_enabled").release;
      b.answer("auth_try_restore", SIGNED_IN);
    });
    await settle();
    act(() => bridge.emit("settings:show-notice", { kind: "auth", message: "Old notice" }));
    releaseCloud();
    await settle();
    expect(layout()).not.toBeNull();
    bridge.answer("auth_try_restore", fail("No saved session."));
    bridge.answer("auth_get_session", SIGNED_OUT);
    act(() => bridge.emit("auth:session-revoked"));
    await settle();
    expect(gate()!.querySelector(".save-notice")).toBeNull();
  });

  it.each([
    ["deep-link://new-url", ["quorvel://auth?code=abcdefghijklmnop"]],
    ["quorvel-auth-url", "quorvel://auth?code=abcdefghijklmnop"],
  ])("a sign-in link (%s) on another tab opens Account, which exchanges it once", async (event, payload) => {
    const { bridge } = await mountSettings((b) => {
      b.answer("auth_try_restore", SIGNED_IN);
      b.answer("auth_exchange_handoff", SIGNED_IN);
      b.answer("history_list", []);
    });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "History" }));
    act(() => bridge.emit(event, payload));
    await settle();
    act(() => bridge.emit(event, payload));
    await settle();
    const shown = [...document.querySelectorAll<HTMLElement>(".app-tab")].find((t) => !t.hidden);
    expect(shown?.dataset.tab).toBe("account");
    expect(bridge.calls.filter((c) => c.command === "auth_exchange_handoff").map((c) => c.args)).toEqual([
      { code: "abcdefghijklmnop" },
    ]);
    expect(shown?.querySelector(".save-notice")?.textContent).toBe("Signed in with Google.");
  });

  it.each([
    ["the signed-in layout", SIGNED_IN],
    ["the sign-in gate", SIGNED_OUT],
  ])("a sign-in link sent while the session was restored reaches %s once", async (_, restored) => {
    // The core keeps each link it sends until the page takes it.
    let kept: string[] = [];
    const send = (url: string) => {
      kept.push(url);
      bridge.emit("quorvel-auth-url", url);
    };
    let releaseRestore = () => {};
    const { bridge } = await mountSettings((b) => {
      releaseRestore = b.hold("auth_try_restore").release;
      b.answer("auth_try_restore", restored);
      b.answer("auth_get_session", restored);
      b.answer("auth_exchange_handoff", SIGNED_IN);
      b.answer("auth_take_links", () => kept.splice(0));
      b.answer("history_list", []);
    });
    await settle();
    expect(screen.getByText("Loading…")).toBeTruthy();
    act(() => send("quorvel://auth?code=abcdefghijklmnop"));
    releaseRestore();
    await settle();
    act(() => send("quorvel://auth?code=qrstuvwxyzabcdef"));
    await settle();
    expect(bridge.calls.filter((c) => c.command === "auth_exchange_handoff").map((c) => c.args)).toEqual([
      { code: "abcdefghijklmnop" },
      { code: "qrstuvwxyzabcdef" },
    ]);
    expect(kept).toEqual([]);
  });

  it("a link without a sign-in code leaves the tab as it is", async () => {
    const { bridge } = await mountSettings((b) => b.answer("auth_try_restore", SIGNED_IN));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "History" }));
    act(() => bridge.emit("deep-link://new-url", ["quorvel://settings", "quorvel://auth?code=short"]));
    await settle();
    const shown = [...document.querySelectorAll<HTMLElement>(".app-tab")].find((t) => !t.hidden);
    expect(shown?.dataset.tab).toBe("history");
    expect(bridge.commands()).not.toContain("auth_exchange_handoff");
  });

  it("collapses the sidebar: no wordmark, labels or chip name; the chip is named by the e-mail", async () => {
    await mountSettings((b) => b.answer("auth_try_restore", SIGNED_IN));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Collapse sidebar" }));
    expect(document.querySelector(".app-nav-brand")).toBeNull();
    expect(document.querySelector(".app-nav-label")).toBeNull();
    expect(document.querySelector(".app-nav-chip-name")).toBeNull();
    expect(screen.getByRole("button", { name: "jane.doe@example.com" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Expand sidebar" }).getAttribute("aria-expanded")).toBe("false");
  });
});

describe("microphone label and poll", () => {
  it("raises both events once per change and reloads the label each time", async () => {
    let devices = [{ id: "a", name: "A", is_default: true }];
    const { bridge } = await mountSettings((b) => {
      b.answer("auth_try_restore", SIGNED_IN);
      b.answer("list_audio_input_devices", () => devices);
    });
    await settle();
    const seen: string[] = [];
    window.addEventListener("zenuk:audio-inputs-changed", () => seen.push("changed"));
    window.addEventListener("zenuk:mic-label-refresh", () => seen.push("refresh"));
    const labels = () => bridge.commands().filter((c) => c === "get_input_device_label").length;
    const before = labels();
    // Same devices in another order and with other names: no change.
    devices = [{ id: "a", name: "Renamed", is_default: true }];
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(seen).toEqual([]);
    devices = [];
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(seen).toEqual(["changed", "refresh"]);
    expect(labels() - before).toBe(2);
  });

  it("falls back to System default", async () => {
    await mountSettings((b) => {
      b.answer("auth_try_restore", SIGNED_IN);
      b.answer("get_input_device_label", fail("no"));
    });
    await settle();
    expect(document.querySelector(".app-mic-label-text")!.textContent).toBe("System default");
  });
});

describe("e-mail names", () => {
  it.each([
    ["jane.doe@example.com", "Jane Doe", "JD"],
    ["jd@example.com", "Jd", "JD"],
    ["j@example.com", "J", "J"],
    ["@example.com", "@example.com", "?"],
    ["..@example.com", "..@example.com", ".."],
    ["mary_ann+work@x.io", "Mary Ann Work", "MA"],
  ])("%s", async (email, name, initials) => {
    const { emailDisplayName, emailInitials } = await import("./email");
    expect(emailDisplayName(email)).toBe(name);
    expect(emailInitials(email)).toBe(initials);
  });

  it("signature ignores names and order", async () => {
    const { deviceSignature } = await import("./micPoll");
    expect(
      deviceSignature([
        { id: "b", name: "B", is_default: false },
        { id: "a", name: "A", is_default: true },
      ]),
    ).toBe("a\t1\nb\t0");
  });
});

describe("the tray's items in the window", () => {
  const ITEMS = [
    { id: "check_updates", text: "Check for updates" },
    { id: "about", text: "About Quorvel" },
    { id: "quit", text: "Quit" },
  ];
  const offered = () => [...document.querySelectorAll(".app-nav-menu-item")].map((b) => b.textContent);

  it("without a tray: offers them, signed in or at the gate, and runs the one pressed", async () => {
    for (const restore of [SIGNED_IN, fail("No saved session.")]) {
      const { bridge, view } = await mountSettings((b) => {
        b.answer("auth_try_restore", restore);
        b.answer("app_menu_items", ITEMS);
      });
      await settle();
      expect(offered()).toEqual(ITEMS.map((i) => i.text));
      if (restore === SIGNED_IN) {
        fireEvent.click(screen.getByRole("button", { name: "Quit" }));
        await settle();
        expect(bridge.calls.filter((c) => c.command === "app_menu_run")).toEqual([{ command: "app_menu_run", args: { id: "quit" } }]);
      }
      view.unmount();
    }
  });

  it("with a tray, or a reply of the wrong shape: offers none", async () => {
    for (const answer of [[], null, [{ id: "quit" }]]) {
      const { view } = await mountSettings((b) => {
        b.answer("auth_try_restore", SIGNED_IN);
        b.answer("app_menu_items", answer);
      });
      await settle();
      expect(offered()).toEqual([]);
      view.unmount();
    }
  });
});
