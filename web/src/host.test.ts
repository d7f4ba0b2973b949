import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Post = (message: string) => Promise<string>;

async function loadHost(post: Post, label = "main") {
  vi.resetModules();
  window.__QUORVEL_WINDOW__ = { label };
  window.webkit = { messageHandlers: { quorvel: { postMessage: post } } };
  return import("./host");
}

describe("host bridge", () => {
  let sent: { command: string; args: Record<string, unknown> }[];
  let answer: (m: { command: string }) => unknown;
  const post: Post = async (raw) => {
    const m = JSON.parse(raw);
    sent.push(m);
    return JSON.stringify(answer(m));
  };

  beforeEach(() => {
    sent = [];
    answer = () => ({ ok: true, value: null });
  });
  afterEach(() => {
    delete window.webkit;
    delete window.__QUORVEL_WINDOW__;
  });

  it("sends the command with its arguments and resolves with the reply", async () => {
    const host = await loadHost(post);
    answer = () => ({ ok: true, value: { enabled: true } });
    await expect(host.invoke("save_thing", { a: 1 })).resolves.toEqual({ enabled: true });
    await expect(host.invoke("read_thing")).resolves.toEqual({ enabled: true });
    expect(sent).toEqual([
      { command: "save_thing", args: { a: 1 } },
      { command: "read_thing", args: {} },
    ]);
  });

  it("rejects with the plain error text and maps a missing value to null", async () => {
    const host = await loadHost(post);
    answer = (m) => (m.command === "bad" ? { ok: false, error: "Not signed in" } : { ok: true });
    await expect(host.invoke("bad")).rejects.toBe("Not signed in");
    await expect(host.invoke("good")).resolves.toBeNull();
  });

  it("rejects when no host bridge is present", async () => {
    const host = await loadHost(post);
    delete window.webkit;
    await expect(host.invoke("x")).rejects.toBe("The native host is not available");
  });

  it("delivers events to listeners until they are released", async () => {
    const host = await loadHost(post);
    const seen: unknown[] = [];
    const unlisten = await host.listen("toast:show", ({ payload }) => seen.push(payload));
    const other = vi.fn();
    await host.listen("capsule:phase", other);
    window.__quorvelDispatch!({ event: "toast:show", payload: { message: "hi" } });
    window.__quorvelDispatch!({ event: "toast:show", payload: { message: "again" } });
    unlisten();
    window.__quorvelDispatch!({ event: "toast:show", payload: { message: "gone" } });
    expect(seen).toEqual([{ message: "hi" }, { message: "again" }]);
    expect(other).not.toHaveBeenCalled();
  });

  it("tells the host whether a listener heard the event", async () => {
    const host = await loadHost(post);
    const phase = { event: "capsule:phase", payload: { phase: "recording" } };
    expect(window.__quorvelDispatch!(phase)).toBe(false);
    const unlisten = await host.listen("capsule:phase", () => {});
    expect(window.__quorvelDispatch!(phase)).toBe(true);
    unlisten();
    expect(window.__quorvelDispatch!(phase)).toBe(false);
  });

  it("keeps delivering when one listener throws", async () => {
    const host = await loadHost(post);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const good = vi.fn();
    await host.listen("e", () => {
      throw new Error("boom");
    });
    await host.listen("e", good);
    window.__quorvelDispatch!({ event: "e", payload: 1 });
    expect(good).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it("gives up on a command that does not answer within its limit", async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      const host = await loadHost(() => new Promise<string>(() => {}));
      const outcomes = new Map<string, string>();
      for (const command of ["get_settings", "auth_try_restore", "auth_wait_google_loopback"])
        host.invoke(command).then(
          () => outcomes.set(command, "answered"),
          (e) => outcomes.set(command, String(e)),
        );
      await vi.advanceTimersByTimeAsync(host.ANSWER_LIMIT_MS - 1);
      expect(outcomes.size).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(outcomes.get("get_settings")).toBe(host.NO_ANSWER);
      expect(outcomes.has("auth_try_restore")).toBe(false);
      // The core's own 300 s for a sign-in in the browser runs out first.
      await vi.advanceTimersByTimeAsync(300_000 - host.ANSWER_LIMIT_MS);
      expect(outcomes.get("auth_try_restore")).toBe(host.NO_ANSWER);
      expect(outcomes.has("auth_wait_google_loopback")).toBe(false);
      await vi.advanceTimersByTimeAsync(host.answerLimitMs("auth_wait_google_loopback"));
      expect(outcomes.get("auth_wait_google_loopback")).toBe(host.NO_ANSWER);
      expect(error).toHaveBeenCalledWith(`get_settings did not answer within ${host.ANSWER_LIMIT_MS} ms`);
    } finally {
      error.mockRestore();
      vi.useRealTimers();
    }
  });

  it("answers that come in time leave no timer behind", async () => {
    vi.useFakeTimers();
    try {
      const host = await loadHost(post);
      await expect(host.invoke("read_thing")).resolves.toBeNull();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("names the current window in its own operations", async () => {
    const host = await loadHost(post, "update-dialog");
    expect(host.windowLabel()).toBe("update-dialog");
    await host.currentWindow.close();
    await host.currentWindow.hide();
    expect(sent).toEqual([
      { command: "plugin:window|close", args: { label: "update-dialog" } },
      { command: "plugin:window|hide", args: { label: "update-dialog" } },
    ]);
  });

  it("drags only from an element that itself carries the marker", async () => {
    const host = await loadHost(post);
    document.body.innerHTML = `<div id="bar" data-quorvel-drag-region="true"><button id="b">x</button></div>`;
    host.installDragRegions(document);
    const bar = document.getElementById("bar")!;
    document.getElementById("b")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    bar.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 2, detail: 1 }));
    bar.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    bar.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
    await Promise.resolve();
    expect(sent.map((m) => m.command)).toEqual([
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
    ]);
  });
});
