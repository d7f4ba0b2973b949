import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";

// The engine reports a hidden window through the page's visibility.
function setVisibility(state: "hidden" | "visible") {
  Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}

afterEach(() => {
  vi.useRealTimers();
  delete (document as { visibilityState?: string }).visibilityState;
});

describe("microphone poll", () => {
  it("asks nothing while the window is hidden and polls again once it is shown", async () => {
    vi.useFakeTimers();
    vi.resetModules();
    const bridge = installFakeBridge("main");
    bridge.answer("list_audio_input_devices", []);
    const polls = () => bridge.commands().filter((c) => c === "list_audio_input_devices").length;
    // The settings window's page loads while the window is hidden.
    setVisibility("hidden");
    const { startMicrophonePoll } = await import("./micPoll");
    startMicrophonePoll();
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(polls()).toBe(1);
    expect(vi.getTimerCount()).toBe(0);

    setVisibility("visible");
    expect(polls()).toBe(2);
    await vi.advanceTimersByTimeAsync(3000);
    expect(polls()).toBe(5);
    // Shown again while shown: one poll, still one period.
    setVisibility("visible");
    await vi.advanceTimersByTimeAsync(2000);
    expect(polls()).toBe(8);

    setVisibility("hidden");
    await vi.advanceTimersByTimeAsync(5000);
    expect(polls()).toBe(8);
    expect(vi.getTimerCount()).toBe(0);
    // A focus event polls whatever the visibility.
    window.dispatchEvent(new Event("focus"));
    expect(polls()).toBe(9);
  });
});
