import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fail, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { settle } from "../test/settle";

let bridge: FakeBridge;

async function mount(label: string) {
  vi.resetModules();
  bridge = installFakeBridge(label);
  const { WindowRouter } = await import("../WindowRouter");
  const view = render(<WindowRouter label={label} />);
  // Lazy views and first replies settle over a few ticks.
  await act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  });
  return view;
}


describe("window routing", () => {
  it.each([
    ["overlay", ".overlay-root"],
    ["toast", null],
    ["preview", null],
    ["main", ".app-titlebar-drag"],
    ["Overlay", ".app-titlebar-drag"],
    ["toast ", ".app-titlebar-drag"],
    ["", ".app-titlebar-drag"],
  ])("label %j mounts its view", async (label, selector) => {
    const { container } = await mount(label);
    // The settings view arrives in its own bundle.
    if (selector)
      await vi.waitFor(() => expect(container.querySelector(selector)).not.toBeNull(), { timeout: 20000 });
    else expect(container.querySelector(".app, .overlay-root")).toBeNull();
  });

  it("turns off the context menu everywhere, text fields included", async () => {
    vi.resetModules();
    installFakeBridge("overlay");
    document.body.innerHTML = `<div id="root"></div><input id="f" />`;
    await import("../main");
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.getElementById("f")!.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    document.body.innerHTML = "";
  });
});

describe("capsule", () => {
  it("starts at rest and follows each phase; unknown phases rest", async () => {
    const { container } = await mount("overlay");
    const pill = () => container.querySelector(".capsule")!;
    expect(pill().getAttribute("data-phase")).toBe("idle");
    expect(pill().getAttribute("role")).toBe("status");
    for (const [sent, shown] of [
      ["recording", "recording"],
      ["processing", "processing"],
      ["idle", "idle"],
      ["sleeping", "sleeping"],
    ]) {
      act(() => bridge.emit("capsule:phase", { phase: sent }));
      expect(pill().getAttribute("data-phase")).toBe(shown);
    }
    expect(bridge.calls).toEqual([]);
  });

  it("staggers the wave bars and dots", async () => {
    const { container } = await mount("overlay");
    const delays = (sel: string) =>
      [...container.querySelectorAll<HTMLElement>(sel)].map((e) => e.style.animationDelay);
    expect(delays(".capsule-dots__dot")).toEqual(["0s", "0.16s", "0.32s"]);
    expect(container.querySelector(".capsule-wave")!.getAttribute("aria-hidden")).toBe("true");
    // The wave starts with its first bar; each other bar joins once its lag
    // has passed.
    const moving = () => [...container.querySelectorAll<HTMLElement>(".capsule-wave__bar")].map((e) => e.style.transform !== "");
    act(() => bridge.emit("capsule:phase", { phase: "recording" }));
    expect(moving()).toEqual([true, false, false, false, false]);
    await vi.waitFor(() => expect(moving()).toEqual([true, true, true, true, true]), { timeout: 10000 });
  });

  it("stands the bars still, as the style sheet has them, with reduced motion", async () => {
    const listeners = new Set<() => void>();
    const query = {
      matches: false,
      addEventListener: (_: string, fn: () => void) => listeners.add(fn),
      removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
    };
    const before = window.matchMedia;
    window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
    try {
      const { container } = await mount("overlay");
      const bars = () => [...container.querySelectorAll<HTMLElement>(".capsule-wave__bar")];
      act(() => bridge.emit("capsule:phase", { phase: "recording" }));
      expect(bars()[0].style.transform).not.toBe("");
      act(() => {
        query.matches = true;
        for (const fn of listeners) fn();
      });
      expect(bars().map((b) => b.style.transform + b.style.opacity)).toEqual(Array(5).fill(""));
      // No timer moves them back.
      await act(() => new Promise((r) => setTimeout(r, 100)));
      expect(bars().map((b) => b.style.transform + b.style.opacity)).toEqual(Array(5).fill(""));
    } finally {
      window.matchMedia = before;
    }
  });

  it("keeps the same elements when a phase is heard twice", async () => {
    const { container } = await mount("overlay");
    act(() => bridge.emit("capsule:phase", { phase: "recording" }));
    const bar = container.querySelector(".capsule-wave__bar");
    act(() => bridge.emit("capsule:phase", { phase: "recording" }));
    expect(container.querySelector(".capsule-wave__bar")).toBe(bar);
  });
});

describe("toast", () => {
  it("shows a pending toast at once and the newest event after it", async () => {
    vi.resetModules();
    bridge = installFakeBridge("toast");
    bridge.answer("toast_take_pending", "Hold a little longer, then try again.");
    const { WindowRouter } = await import("../WindowRouter");
    render(<WindowRouter label="toast" />);
    expect(await screen.findByRole("status")).toHaveProperty("textContent", "Hold a little longer, then try again.");
    act(() => bridge.emit("toast:show", { message: "No voice found in recording" }));
    expect(screen.getByRole("status").textContent).toBe("No voice found in recording");
    expect(screen.getByRole("status").className).toBe("toast-pill");
  });

  it.each([
    ["a null reply", null],
    ["an empty reply", ""],
    ["a failed reply", fail("boom")],
  ])("shows nothing after %s", async (_name, reply) => {
    vi.resetModules();
    bridge = installFakeBridge("toast");
    bridge.answer("toast_take_pending", reply);
    const { WindowRouter } = await import("../WindowRouter");
    const { container } = render(<WindowRouter label="toast" />);
    await settle();
    expect(container.textContent).toBe("");
  });

  it("asks the core for the height its text needs, once per change", async () => {
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ height: 120 } as DOMRect);
    const width = vi.spyOn(document.documentElement, "clientWidth", "get").mockReturnValue(180);
    try {
      await mount("toast");
      act(() => bridge.emit("toast:show", { message: "Hotkey already in use by another app." }));
      await settle();
      const fits = bridge.calls.filter((c) => c.command === "toast_fit_content");
      expect(fits).toHaveLength(1);
      expect(fits[0].args.width).toBe(180);
      expect(fits[0].args.height).toBeGreaterThanOrEqual(120);
    } finally {
      rect.mockRestore();
      width.mockRestore();
    }
  });

  it("reports the newest text once its height is asked for and a frame drew it", async () => {
    // Each frame is drawn on the next turn of the loop.
    vi.stubGlobal("requestAnimationFrame", (frame: FrameRequestCallback) => setTimeout(() => frame(0), 0));
    const width = vi.spyOn(document.documentElement, "clientWidth", "get").mockReturnValue(360);
    const painted = () => bridge.calls.filter((c) => c.command === "toast_painted").map((c) => c.args.message);
    try {
      await mount("toast");
      const fit = bridge.hold("toast_fit_content");
      act(() => bridge.emit("toast:show", { message: "first" }));
      act(() => bridge.emit("toast:show", { message: "second" }));
      await settle();
      // Not before the window may have taken its new height.
      expect(painted()).toEqual([]);
      fit.release();
      await vi.waitFor(() => expect(painted()).toContain("second"));
      await settle();
      // The text replaced before its frame was drawn is never reported.
      expect(painted()).toEqual(["second"]);
    } finally {
      width.mockRestore();
      vi.unstubAllGlobals();
    }
  });

  it("reports every show of the same text with its own generation, and the pending one without", async () => {
    vi.stubGlobal("requestAnimationFrame", (frame: FrameRequestCallback) => setTimeout(() => frame(0), 0));
    const width = vi.spyOn(document.documentElement, "clientWidth", "get").mockReturnValue(360);
    const painted = () => bridge.calls.filter((c) => c.command === "toast_painted").map((c) => c.args);
    try {
      vi.resetModules();
      bridge = installFakeBridge("toast");
      bridge.answer("toast_take_pending", "Select the text you want to polish.");
      const { WindowRouter } = await import("../WindowRouter");
      render(<WindowRouter label="toast" />);
      await vi.waitFor(() => expect(painted()).toHaveLength(1));
      expect(painted()[0]).toEqual({ message: "Select the text you want to polish." });
      act(() => bridge.emit("toast:show", { message: "Select the text you want to polish.", generation: 7 }));
      await vi.waitFor(() => expect(painted()).toHaveLength(2));
      act(() => bridge.emit("toast:show", { message: "Select the text you want to polish.", generation: 8 }));
      await vi.waitFor(() => expect(painted()).toHaveLength(3));
      await settle();
      expect(painted().slice(1)).toEqual([
        { message: "Select the text you want to polish.", generation: 7 },
        { message: "Select the text you want to polish.", generation: 8 },
      ]);
    } finally {
      width.mockRestore();
      vi.unstubAllGlobals();
    }
  });

  it("empties on a message-less event", async () => {
    const { container } = await mount("toast");
    act(() => bridge.emit("toast:show", { message: "hello" }));
    expect(container.textContent).toBe("hello");
    act(() => bridge.emit("toast:show", {}));
    expect(container.querySelector(".toast-pill")).toBeNull();
  });
});

describe("preview", () => {
  it.each([
    [{ state: "idle" }, null, ""],
    [{ state: "transcribing" }, ".preview-panel--compact", "Processing…"],
    [{ state: "polishing", error: "old" }, ".preview-panel--compact", "Processing…"],
    [{ state: "error", error_actions: "auto" }, ".preview-panel--toast-chip", "Hold a little longer, then try again."],
    [{ state: "error", error: "Copied", error_actions: "auto" }, ".preview-panel--toast-chip", "Copied"],
    [{ state: "error", error: "Denied", error_actions: "ok" }, ".preview-panel--error-chip", "DeniedOK"],
    [{ state: "error", error: null }, ".preview-panel--error-chip", "Something went wrong on our side. Try again.RetryCancel"],
    [{ state: "error", error: "X", error_actions: "weird" }, ".preview-panel--error-chip", "XRetryCancel"],
    [{ state: "finished" }, null, ""],
  ])("state %j", async (state, selector, text) => {
    const { container } = await mount("preview");
    act(() => bridge.emit("preview:state", state));
    // The settings view arrives in its own bundle.
    if (selector)
      await vi.waitFor(() => expect(container.querySelector(selector)).not.toBeNull(), { timeout: 20000 });
    expect(container.textContent).toBe(text);
  });

  it.each([
    ["a reply it refuses", { state: 5 }, null],
    ["a command that fails", fail("no preview"), null],
    ["an event it refuses", { state: "idle" }, { state: ["error"], error: "e" }],
  ])("after %s it shows the fault with a Close that cancels", async (_, reply, event) => {
    vi.resetModules();
    bridge = installFakeBridge("preview");
    bridge.answer("preview_get_state", reply);
    const { WindowRouter } = await import("../WindowRouter");
    const { container } = render(<WindowRouter label="preview" />);
    await settle();
    if (event) act(() => bridge.emit("preview:state", event));
    expect(container.textContent).toBe("Something went wrong in this window.Close");
    fireEvent.click(screen.getByText("Close"));
    await settle();
    expect(bridge.commands()).toContain("preview_cancel");
    // A readable state replaces the fault.
    act(() => bridge.emit("preview:state", { state: "error", error: "Denied", error_actions: "ok" }));
    expect(container.textContent).toBe("DeniedOK");
  });

  it("takes the mount reply, then whatever arrives last", async () => {
    vi.resetModules();
    bridge = installFakeBridge("preview");
    bridge.answer("preview_get_state", { state: "error", error: "From reply", error_actions: "ok" });
    const { WindowRouter } = await import("../WindowRouter");
    const { container } = render(<WindowRouter label="preview" />);
    await settle();
    expect(container.textContent).toBe("From replyOK");
    act(() => bridge.emit("preview:state", { state: "transcribing" }));
    expect(container.textContent).toBe("Processing…");
  });

  it.each([
    ["retry_cancel", "Enter", "preview_retry", "Retry"],
    ["retry_cancel", "Escape", "preview_cancel", "Retry"],
    ["ok", "Enter", "preview_cancel", "OK"],
    ["ok", "Escape", "preview_cancel", "OK"],
    ["auto", "Enter", "preview_cancel", null],
    ["auto", "Escape", "preview_cancel", null],
  ])("actions %s: %s sends %s once, default button %s focused", async (actions, key, command, focused) => {
    await mount("preview");
    act(() => bridge.emit("preview:state", { state: "error", error: "e", error_actions: actions }));
    if (focused) expect(document.activeElement?.textContent).toBe(focused);
    const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
    act(() => {
      window.dispatchEvent(e);
    });
    await settle();
    expect(e.defaultPrevented).toBe(true);
    expect(bridge.commands().filter((c) => c !== "preview_get_state")).toEqual([command]);
  });

  it("ignores keys while composing and outside the error phase", async () => {
    await mount("preview");
    act(() => bridge.emit("preview:state", { state: "error", error: "e" }));
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true }));
    });
    for (const state of ["idle", "transcribing", "polishing"]) {
      act(() => bridge.emit("preview:state", { state }));
      act(() => {
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      });
    }
    await settle();
    expect(bridge.commands()).toEqual(["preview_get_state"]);
  });

  it("sends its buttons' commands and ignores their failures", async () => {
    await mount("preview");
    bridge.answer("preview_retry", fail("preview is not in an error state"));
    act(() => bridge.emit("preview:state", { state: "error", error: "e" }));
    fireEvent.click(screen.getByText("Retry"));
    fireEvent.click(screen.getByText("Cancel"));
    await settle();
    expect(bridge.commands().slice(1)).toEqual(["preview_retry", "preview_cancel"]);
    expect(screen.getByText("e")).toBeTruthy();
  });
});
