import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeBridge } from "../test/fakeBridge";
import type { UpdateDialogPayload } from "./UpdateDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The shared stand-in for the native side, with the dialog's own event.
function dialogBridge() {
  const b = installFakeBridge("update-dialog");
  return Object.assign(b, {
    reply: (command: string, value: unknown) => b.answer(command, value),
    refuse: (command: string) => b.answer(command, fail("refused")),
    async send(payload: UpdateDialogPayload) {
      await act(async () => b.emit("update-dialog:state", payload));
    },
  });
}

function payload(phase: string, extra: Partial<UpdateDialogPayload> = {}): UpdateDialogPayload {
  return {
    phase,
    title: `Title of ${phase}`,
    detail: `Detail of ${phase}`,
    version: "",
    currentVersion: "",
    notes: "",
    progress: -1,
    autoInstall: false,
    showOk: false,
    ...extra,
  };
}

let bridge: ReturnType<typeof dialogBridge>;
let root: Root;
let container: HTMLDivElement;

async function mount() {
  vi.resetModules();
  const { UpdateDialog } = await import("./UpdateDialog");
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root.render(<UpdateDialog />));
  await settle();
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
}

const q = (selector: string) => container.querySelector(selector);
const buttons = () => [...container.querySelectorAll("button")].map((b) => b.textContent);
async function press(text: string) {
  const button = [...container.querySelectorAll("button")].find((b) => b.textContent === text)!;
  await act(async () => button.click());
  await settle();
}

beforeEach(() => {
  bridge = dialogBridge();
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete window.webkit;
  delete window.__QUORVEL_WINDOW__;
});

describe("UpdateDialog", () => {
  it("renders nothing until a state arrives, then draws the reply", async () => {
    bridge.reply("update_dialog_state", null);
    await mount();
    expect(container.innerHTML).toBe('<div class="floating-root upd-root"></div>');
    expect(bridge.commands()).toEqual(["update_dialog_state"]);
    await bridge.send(payload("checking"));
    expect(q(".upd-title")?.textContent).toBe("Title of checking");
  });

  it("never lets the first reply replace a state an event delivered earlier", async () => {
    const held = bridge.hold("update_dialog_state");
    bridge.reply("update_dialog_state", payload("checking"));
    await mount();
    await bridge.send(payload("available"));
    await act(async () => held.release());
    await settle();
    expect(q(".upd")?.className).toContain("upd--available");
    await bridge.send(payload("downloading", { progress: 5 }));
    expect(q(".upd")?.className).toContain("upd--downloading");
  });

  it.each([
    ["available", "upd--prompt", 56, false, ["Skip This Version", "Remind Me Later", "Install Update"]],
    ["checking", "upd--compact", 48, true, []],
    ["downloading", "upd--compact", 48, true, []],
    ["extracting", "upd--compact", 48, true, []],
    ["ready", "upd--compact", 48, true, ["Install and Relaunch"]],
    ["up_to_date", "upd--compact", 48, false, []],
    ["error", "upd--compact", 48, false, []],
  ])("lays out phase %s", async (phase, frame, mark, bar, expectedButtons) => {
    bridge.reply("update_dialog_state", payload(phase));
    await mount();
    const dialog = q(".upd")!;
    expect(dialog.classList.contains(frame)).toBe(true);
    expect(dialog.classList.contains(`upd--${phase}`)).toBe(true);
    expect(dialog.getAttribute("role")).toBe("dialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.getAttribute("aria-labelledby")).toBe("upd-title");
    expect(dialog.getAttribute("data-quorvel-drag-region")).toBe("true");
    const img = q(".upd-brand-mark") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("/assets/128x128@2x-BcVsYaIZ.png");
    expect(img.width).toBe(mark);
    expect(img.alt).toBe("");
    expect(q(".upd-mark")?.getAttribute("aria-hidden")).toBe("true");
    expect(q("h1#upd-title")?.textContent).toBe(`Title of ${phase}`);
    expect(q("p.upd-detail")?.textContent).toBe(`Detail of ${phase}`);
    expect(!!q(".upd-progress")).toBe(bar);
    expect(!!q(".upd-notes")).toBe(phase === "available");
    expect(buttons()).toEqual(expectedButtons);
    expect(!!q(".upd-actions")).toBe(expectedButtons.length > 0);
    if (phase === "available" || phase === "ready")
      expect(q(".upd-btn--primary")?.textContent).toBe(expectedButtons[expectedButtons.length - 1]);
  });

  it.each([
    ["an unknown phase", payload("paused")],
    ["an unknown phase with OK", payload("paused", { showOk: true })],
  ])("%s keeps a way out: the fault's text and Close, which closes", async (_, state) => {
    await mount();
    await bridge.send(state);
    expect(q(".window-fault__text")?.textContent).toBe("Something went wrong in this window.");
    expect(buttons()).toEqual(["Close"]);
    await press("Close");
    expect(bridge.commands()).toContain("update_dialog_close");
  });

  it("adds OK at the right end and OK only closes", async () => {
    bridge.reply("update_dialog_state", payload("available", { showOk: true }));
    await mount();
    expect(buttons()).toEqual(["Skip This Version", "Remind Me Later", "Install Update", "OK"]);
    await press("OK");
    expect(bridge.calls.slice(1)).toEqual([
      { command: "update_dialog_close", args: {} },
      { command: "plugin:window|close", args: { label: "update-dialog" } },
    ]);
  });

  it("hides its window when closing it fails", async () => {
    bridge.reply("update_dialog_state", payload("error", { showOk: true }));
    bridge.refuse("update_dialog_close");
    bridge.refuse("plugin:window|close");
    await mount();
    await press("OK");
    expect(bridge.commands().slice(1)).toEqual(["update_dialog_close", "plugin:window|close", "plugin:window|hide"]);
  });

  it("shows progress as a determinate or a sweeping bar", async () => {
    bridge.reply("update_dialog_state", payload("checking"));
    await mount();
    let bar = q(".upd-progress")!;
    expect(bar.classList.contains("upd-progress--indeterminate")).toBe(true);
    expect(bar.hasAttribute("aria-valuenow")).toBe(false);
    expect(bar.getAttribute("aria-label")).toBe("Title of checking");
    expect((q(".upd-progress-bar") as HTMLElement).style.width).toBe("");
    for (const progress of [0, 37]) {
      await bridge.send(payload("downloading", { progress }));
      bar = q(".upd-progress")!;
      expect(bar.classList.contains("upd-progress--indeterminate")).toBe(false);
      expect(bar.getAttribute("aria-valuenow")).toBe(String(progress));
      expect(bar.getAttribute("aria-valuemin")).toBe("0");
      expect(bar.getAttribute("aria-valuemax")).toBe("100");
      expect((q(".upd-progress-bar") as HTMLElement).style.width).toBe(`${progress}%`);
    }
  });

  it.each([
    ["Skip This Version", "available", "update_skip_version"],
    ["Remind Me Later", "available", "update_remind_later"],
    ["Install Update", "available", "update_install"],
    ["Install and Relaunch", "ready", "update_relaunch"],
  ])("%s sends its command, and closes when it fails", async (text, phase, command) => {
    bridge.reply("update_dialog_state", payload(phase));
    await mount();
    await press(text);
    expect(bridge.commands().slice(1)).toEqual([command]);
    bridge.refuse(command);
    await press(text);
    expect(bridge.commands().slice(2)).toEqual([command, "update_dialog_close", "plugin:window|close"]);
  });

  it("ticks the auto-install box at once, even when the native side refuses", async () => {
    bridge.reply("update_dialog_state", payload("available"));
    bridge.refuse("update_set_auto_install");
    await mount();
    const box = q(".upd-auto input") as HTMLInputElement;
    expect(box.checked).toBe(false);
    expect(q(".upd-auto")?.textContent).toBe("Automatically download and install updates in the future");
    await act(async () => box.click());
    await settle();
    expect(box.checked).toBe(true);
    expect(bridge.calls[1]).toEqual({ command: "update_set_auto_install", args: { enabled: true } });
    await bridge.send(payload("available", { autoInstall: false }));
    expect((q(".upd-auto input") as HTMLInputElement).checked).toBe(false);
  });
});

describe("ReleaseNotes", () => {
  async function notes(text: string, version = "0.1.23") {
    bridge.reply("update_dialog_state", payload("available", { notes: text, version }));
    await mount();
    return q(".upd-notes")!;
  }

  it("draws headings, lists, bold and link texts", async () => {
    const box = await notes("## Changes\n- **Faster** start\n- Fixes [details](https://example.invalid/x)");
    expect(box.getAttribute("tabindex")).toBe("0");
    expect(box.innerHTML).toBe(
      "<h3>Changes</h3><ul><li><strong>Faster</strong> start</li><li>Fixes details</li></ul>",
    );
    expect(box.querySelector("a")).toBeNull();
  });

  it.each([
    ["#NoSpace", "<p>#NoSpace</p>"],
    ["####### seven", "<p>####### seven</p>"],
    ["1. numbered", "<p>1. numbered</p>"],
    ["one\ntwo", "<p>one two</p>"],
    ["para\n- item", "<p>para</p><ul><li>item</li></ul>"],
    ["- item\npara", "<ul><li>item</li></ul><p>para</p>"],
    ["a\r\n\r\nb", "<p>a</p><p>b</p>"],
    ["   - indented", "<ul><li>indented</li></ul>"],
    ["**a*b**", "<p><strong>a*b</strong></p>"],
    ["****", "<p>****</p>"],
    ["``", "<p>``</p>"],
    ["use `cmd` now", "<p>use <code>cmd</code> now</p>"],
    ["<b>bold</b> & <script>x</script>", "<p>&lt;b&gt;bold&lt;/b&gt; &amp; &lt;script&gt;x&lt;/script&gt;</p>"],
  ])("reads %j", async (text, html) => {
    expect((await notes(text)).innerHTML).toBe(html);
  });

  it.each([
    ["", "0.1.23", "Release notes for Quorvel 0.1.23 aren't available."],
    ["\n  \n", "0.1.23", "Release notes for Quorvel 0.1.23 aren't available."],
    ["", "", "Release notes aren't available."],
  ])("says when there are none (%j, %j)", async (text, version, sentence) => {
    const box = await notes(text, version);
    expect(box.querySelector("p.upd-notes-empty")?.textContent).toBe(sentence);
  });
});
