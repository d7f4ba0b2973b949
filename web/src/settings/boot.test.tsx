import { act } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, type FakeBridge } from "../test/fakeBridge";
import { installSettingsBridge, SIGNED_IN } from "../test/settingsBridge";
import { settle } from "../test/settle";

const LINK = "quorvel://auth?code=abcdefghijklmnop";

// The engine reports a window never mapped as hidden, and says so when it maps.
let visibility: DocumentVisibilityState = "hidden";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });

async function show() {
  visibility = "visible";
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await settle(20);
}

async function startHidden(setup: (b: FakeBridge) => void) {
  vi.resetModules();
  visibility = "hidden";
  document.body.innerHTML = '<div id="root"></div>';
  const bridge = installSettingsBridge();
  setup(bridge);
  // The view as the built page runs it: development's strict mode would run
  // each effect twice. Loaded ahead, so the window's own import is prompt.
  vi.doMock("./view", async () => {
    const { createRoot } = await import("react-dom/client");
    const { SettingsApp } = await import("./SettingsApp");
    return { showSettings: (root: HTMLElement) => createRoot(root).render(<SettingsApp />) };
  });
  await import("./view");
  const { startSettingsWindow } = await import("./boot");
  act(() => startSettingsWindow(document.getElementById("root")!));
  await settle(20);
  return bridge;
}

const count = (b: FakeBridge, command: string) => b.commands().filter((c) => c === command).length;
const gate = () => document.querySelector(".app--login");
const layout = () => document.querySelector(".app-nav");

afterEach(() => {
  visibility = "hidden";
  document.body.innerHTML = "";
});

describe("the settings window before it is first shown", () => {
  it("restores the session, builds no view, and the first showing uses that restore", async () => {
    const bridge = await startHidden((b) => b.answer("auth_try_restore", SIGNED_IN));
    expect(count(bridge, "auth_try_restore")).toBe(1);
    expect(bridge.commands()).not.toContain("dev_tools_enabled");
    expect(document.getElementById("root")!.childElementCount).toBe(0);
    await show();
    expect(layout()).not.toBeNull();
    expect(count(bridge, "auth_try_restore")).toBe(1);
  });

  it("fetches its view's code once start-up has settled, and still builds nothing until shown", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"], shouldAdvanceTime: true });
    try {
      vi.resetModules();
      visibility = "hidden";
      document.body.innerHTML = '<div id="root"></div>';
      const bridge = installSettingsBridge();
      bridge.answer("auth_try_restore", SIGNED_IN);
      let loads = 0;
      vi.doMock("./view", async () => {
        loads += 1;
        const { createRoot } = await import("react-dom/client");
        const { SettingsApp } = await import("./SettingsApp");
        return { showSettings: (root: HTMLElement) => createRoot(root).render(<SettingsApp />) };
      });
      const { startSettingsWindow, VIEW_CODE_AFTER_MS } = await import("./boot");
      act(() => startSettingsWindow(document.getElementById("root")!));
      await settle(20);
      expect(loads).toBe(0);
      await act(async () => void (await vi.advanceTimersByTimeAsync(VIEW_CODE_AFTER_MS)));
      await settle(20);
      expect(loads).toBe(1);
      expect(document.getElementById("root")!.childElementCount).toBe(0);
      expect(bridge.commands()).not.toContain("get_profiles");
      await show();
      expect(layout()).not.toBeNull();
      expect(loads).toBe(1);
    } finally {
      vi.useRealTimers();
      vi.doUnmock("./view");
    }
  });

  it("completes a sign-in link kept by the core without being shown", async () => {
    const kept = [LINK];
    const bridge = await startHidden((b) => {
      b.answer("auth_try_restore", fail("No saved session."));
      b.answer("auth_take_links", () => kept.splice(0));
      b.answer("auth_exchange_handoff", SIGNED_IN);
    });
    expect(visibility).toBe("hidden");
    expect(bridge.calls.filter((c) => c.command === "auth_exchange_handoff").map((c) => c.args)).toEqual([
      { code: "abcdefghijklmnop" },
    ]);
  });

  it("completes a sign-in link heard while hidden, and not one without a code", async () => {
    const bridge = await startHidden((b) => b.answer("auth_try_restore", fail("No saved session.")));
    act(() => bridge.emit("deep-link://new-url", ["quorvel://settings", "quorvel://auth?code=short"]));
    await settle(20);
    expect(document.getElementById("root")!.childElementCount).toBe(0);
    act(() => bridge.emit("quorvel-auth-url", LINK));
    await settle(20);
    expect(count(bridge, "auth_exchange_handoff")).toBe(1);
  });

  it("asks again after a revocation, so its first showing is the sign-in gate", async () => {
    const bridge = await startHidden((b) => b.answer("auth_try_restore", SIGNED_IN));
    bridge.answer("auth_try_restore", fail("No saved session."));
    act(() => bridge.emit("auth:session-revoked"));
    await settle();
    await show();
    expect(gate()).not.toBeNull();
    expect(layout()).toBeNull();
    expect(count(bridge, "auth_try_restore")).toBe(2);
    // The view follows later revocations itself: one more look each.
    act(() => bridge.emit("auth:session-revoked"));
    await settle(20);
    expect(count(bridge, "auth_try_restore")).toBe(3);
  });
});
