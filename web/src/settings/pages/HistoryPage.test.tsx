import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fail, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { settle } from "../../test/settle";
import { dayLabel, instructionsPreview, matches, type HistoryEntry } from "../history";

const NOW = new Date(2026, 2, 30, 12, 0).getTime(); // the day after the spring clock change in Europe
const at = (days: number, hour = 10) => new Date(2026, 2, 30 - days, hour, 0).getTime();

const ENTRIES: HistoryEntry[] = [
  { id: "a", timestamp_ms: at(0), profile_name: "Default", polished_text: "Hello world.", transcript_native: "hello world", language: "en-US", tone: "casual", prompt_template: "x".repeat(181) },
  { id: "b", timestamp_ms: at(0, 9), kind: "selection", polished_text: "Typed text", transcript_native: "typed txt", profile_name: "Default" },
  { id: "c", timestamp_ms: at(1, 1), status: "no_voice", profile_name: "Default" },
  { id: "d", timestamp_ms: at(5), polished_text: "", transcript_native: "older", profile_name: "Email", prompt_template: "" },
];

describe("history rules", () => {
  it.each([
    ["typed", ["b"]],
    ["dictation", ["a", "c", "d"]],
    ["voice found", ["c"]],
    ["en-us", ["a"]],
    ["english", []],
    ["  HELLO ", ["a"]],
    ["casual", ["a"]],
    ["email", ["d"]],
  ])("search %j", (q, ids) => expect(ENTRIES.filter((e) => matches(e, q, false)).map((e) => e.id)).toEqual(ids));

  it("labels days by the calendar, also across a clock change", () => {
    expect(dayLabel(at(0), NOW)).toBe("Today");
    expect(dayLabel(at(1, 1), NOW)).toBe("Yesterday");
    expect(dayLabel(at(1, 23), NOW)).toBe("Yesterday");
    expect(dayLabel(at(2, 23), NOW)).not.toMatch(/Today|Yesterday/);
  });

  it.each([
    ["x".repeat(180), "x".repeat(180), null],
    ["x".repeat(181), `${"x".repeat(180)}…`, "Show more"],
    [`${"x".repeat(178)}   yy`, `${"x".repeat(178)}…`, "Show more"],
  ])("instructions preview %#", (text, shown, button) => {
    expect(instructionsPreview(text, false)).toEqual({ text: shown, button });
  });
});


async function mountHistory(setup: (b: FakeBridge) => void, props: { active?: boolean } = {}) {
  vi.resetModules();
  const bridge = installFakeBridge("main");
  bridge.answer("history_list", ENTRIES);
  setup(bridge);
  const { HistoryPage } = await import("./HistoryPage");
  const view = render(<HistoryPage devTools={false} active={props.active ?? true} />);
  await settle();
  return { bridge, view, HistoryPage };
}

describe("history page", () => {
  it("shows the empty state with a disabled Clear all", async () => {
    await mountHistory((b) => b.answer("history_list", []));
    expect(screen.getByText("No recordings yet. Dictate something to see it here.")).toBeTruthy();
    expect((screen.getByText("Clear all") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["a failed command", fail("history file unreadable"), "history file unreadable"],
    ["a reply it refuses", [{ id: "h", timestamp_ms: 1e300 }], "The app sent a reply this window cannot read. Try again."],
  ])("after %s it shows why and no empty state; Refresh reads again", async (_, answer, text) => {
    const { bridge } = await mountHistory((b) => b.answer("history_list", answer));
    expect(document.querySelector(".history-error")?.textContent).toBe(text);
    expect(screen.queryByText("No recordings yet. Dictate something to see it here.")).toBeNull();
    expect(screen.queryByText(/invalid date/i)).toBeNull();
    bridge.answer("history_list", []);
    fireEvent.click(screen.getByText("Refresh"));
    await settle();
    expect(screen.getByText("No recordings yet. Dictate something to see it here.")).toBeTruthy();
    expect(document.querySelector(".history-error")).toBeNull();
  });

  it("keeps the list it had when a later read fails, and says why", async () => {
    const { bridge } = await mountHistory(() => {});
    bridge.answer("history_list", fail("Your history could not be read (Permission denied): history.json"));
    fireEvent.click(screen.getByText("Refresh"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Your history could not be read (Permission denied): history.json");
    expect(screen.getByText("Hello world.")).toBeTruthy();
    bridge.answer("history_list", ENTRIES);
    fireEvent.click(screen.getByText("Refresh"));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("groups by day, keeps no-voice cards closed and says when nothing matches", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    await mountHistory(() => {});
    const titles = [...document.querySelectorAll(".history-group-title")].map((e) => e.textContent);
    expect(titles.slice(0, 2)).toEqual(["Today", "Yesterday"]);
    expect(titles).toHaveLength(3);
    const novoice = screen.getByText("No voice found in recording").closest("button")!;
    expect(novoice.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Search history"), { target: { value: "  zzz  " } });
    expect(screen.getByText("No matches for “zzz”.")).toBeTruthy();
    vi.useRealTimers();
  });

  it("remembers the chosen version and copies it", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await mountHistory(() => {});
    fireEvent.click(screen.getByText("Hello world."));
    fireEvent.click(screen.getByText("Original"));
    fireEvent.click(screen.getByText("hello world"));
    expect(document.querySelector(".history-card.is-open")).toBeNull();
    fireEvent.click(screen.getByText("Hello world."));
    expect(screen.getByText("hello world")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await settle();
    expect(writeText).toHaveBeenCalledWith("hello world");
    expect(screen.getByRole("button", { name: "Copy" }).title).toBe("Copied");
  });

  it("names Info and Delete in the page's own tooltips, which lie under the drawer", async () => {
    await mountHistory(() => {});
    fireEvent.click(screen.getByText("Hello world."));
    for (const name of ["Info", "Delete"]) {
      const button = screen.getByRole("button", { name });
      expect(button.title).toBe("");
      fireEvent.mouseEnter(button.parentElement!);
      expect((await screen.findByRole("tooltip")).textContent).toBe(name);
      fireEvent.mouseLeave(button.parentElement!);
      expect(screen.queryByRole("tooltip")).toBeNull();
    }
    expect(screen.getByRole("button", { name: "Copy" }).title).toBe("Copy");
  });

  it("shows the drawer rows, and closes it when its entry is deleted", async () => {
    const { bridge } = await mountHistory(() => {});
    fireEvent.click(screen.getByText("Hello world."));
    fireEvent.click(screen.getByRole("button", { name: "Info" }));
    const rows = [...document.querySelectorAll(".history-meta-row")].map((r) => r.textContent);
    expect(rows).toEqual(["SourceSpeech", "Input languageEnglish", "ToneCasual"]);
    expect(screen.getByText("Show more")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    bridge.answer("history_delete", fail("history entry not found"));
    fireEvent.click(screen.getAllByText("Delete").at(-1)!);
    await settle();
    expect(document.querySelector(".history-error")!.textContent).toBe("history entry not found");
    expect(screen.getByRole("dialog", { name: "Delete recording" })).toBeTruthy();
    bridge.answer("history_delete", null);
    fireEvent.click(screen.getAllByText("Delete").at(-1)!);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector(".history-drawer")).toBeNull();
    expect(screen.queryByText("Hello world.")).toBeNull();
    expect(bridge.calls.filter((c) => c.command === "history_delete").map((c) => c.args)).toEqual([{ id: "a" }, { id: "a" }]);
  });

  it("a typed entry's drawer has only its source", async () => {
    await mountHistory(() => {});
    fireEvent.click(screen.getByText("Typed text"));
    fireEvent.click(screen.getByRole("button", { name: "Info" }));
    expect([...document.querySelectorAll(".history-meta-row")].map((r) => r.textContent)).toEqual(["SourceTyped"]);
    expect(document.querySelector(".history-instructions")).toBeNull();
  });

  it("clears everything after confirmation", async () => {
    const { bridge } = await mountHistory((b) => b.answer("history_clear", null));
    fireEvent.click(screen.getByText("Clear all"));
    expect(document.getElementById("history-clear-title")!.textContent).toBe("Clear all history");
    fireEvent.click(screen.getAllByText("Clear all").at(-1)!);
    await settle();
    expect(bridge.commands()).toContain("history_clear");
    expect(screen.getByText("No recordings yet. Dictate something to see it here.")).toBeTruthy();
  });

  it("reloads when shown again and on focus only while active", async () => {
    const { bridge, view, HistoryPage } = await mountHistory(() => {});
    const loads = () => bridge.commands().filter((c) => c === "history_list").length;
    expect(loads()).toBe(1);
    view.rerender(<HistoryPage devTools={false} active={false} />);
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(loads()).toBe(1);
    view.rerender(<HistoryPage devTools={false} active />);
    await settle();
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(loads()).toBe(3);
  });
});
