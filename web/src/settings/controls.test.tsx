import { act, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConfirmDialog, HoverTooltip, LanguageSelect, ModeMenu, SaveNotice } from "./controls";
import { noticeDuration, type Notice } from "./notice";
import { placeHint, placeLanguagePopup, placeModeMenu, placeTooltip, type Box } from "./placement";

const box = (left: number, top: number, width: number, height: number): Box => ({
  left,
  top,
  width,
  height,
  right: left + width,
  bottom: top + height,
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("notice duration", () => {
  it.each([
    ["x".repeat(26), 3200],
    ["x".repeat(58), 3200],
    ["x".repeat(100), 5500],
    ["x".repeat(218), 11990],
    ["x".repeat(300), 12000],
    [`   ${"x".repeat(26)}   `, 3200],
    [` ${"x".repeat(100)} `, 5500],
  ])("%#", (message, ms) => expect(noticeDuration(message)).toBe(ms));
});

describe("placement", () => {
  it.each([
    ["below the anchor", box(100, 100, 40, 20), 80, 30, 800, 600, { left: 80, top: 126 }],
    ["flips above near the bottom", box(100, 560, 40, 20), 80, 30, 800, 600, { left: 80, top: 524 }],
    ["stays below with no room above", box(100, 20, 40, 570), 80, 30, 800, 600, { left: 80, top: 596 }],
    ["pulled in from the right edge", box(770, 100, 20, 20), 80, 30, 800, 600, { left: 712, top: 126 }],
    ["pushed in from the left edge", box(0, 100, 20, 20), 80, 30, 800, 600, { left: 8, top: 126 }],
  ])("tooltip %s", (_n, a, w, h, W, H, want) => expect(placeTooltip(a, w, h, W, H)).toEqual(want));

  it("puts a hint bubble on the first side that fits, beak on the button", () => {
    const p = placeHint(box(100, 100, 14, 14), 200, 40, 800, 600);
    expect(p).toMatchObject({ side: "right", x: 124, y: 87, beakX: -17, beakY: 20 });
    expect(placeHint(box(700, 100, 14, 14), 200, 40, 800, 600).side).toBe("bottom");
  });

  it("scores the sides when none fits and keeps the bubble inside the margins", () => {
    const p = placeHint(box(140, 140, 14, 14), 280, 400, 300, 300);
    // Only top and bottom fit across the window; bottom comes first on a tie.
    expect(p.side).toBe("bottom");
    expect(p.x).toBe(10);
    expect(p.y).toBe(-110);
    expect(p.beakX).toBe(137);
  });

  it.each([
    ["150 below, 400 above: above, 288", 150, 400, { below: false, maxHeight: 288 }],
    ["210 below, 400 above: below, 210", 210, 400, { below: true, maxHeight: 210 }],
    ["100 below, 90 above: below, 120", 100, 90, { below: true, maxHeight: 120 }],
  ])("language pop-up %s", (_n, below, above, want) => {
    const top = above + 16;
    const t = box(50, top, 200, 30);
    const H = top + 30 + below + 16;
    expect(placeLanguagePopup(t, H)).toMatchObject({ ...want, left: 50, width: 200 });
  });

  it("lines the mode menu's right edge up with its anchor", () => {
    expect(placeModeMenu(box(500, 100, 80, 30), 200, 800, 600)).toEqual({ top: 136, left: 312 });
    expect(placeModeMenu(box(500, 500, 80, 30), 200, 800, 600)).toEqual({ top: 294, left: 312 });
    expect(placeModeMenu(box(20, 100, 80, 30), null, 800, 600)).toEqual({ top: 136, left: 10 });
  });
});

const LANGS = [
  { value: "en", label: "English" },
  { value: "hi", label: "Hindi" },
  { value: "id", label: "Indonesian" },
  { value: "sd", label: "Sindhi" },
  { value: "de", label: "German" },
];

describe("language select", () => {
  function setup(value = "de") {
    const onChange = vi.fn();
    render(<LanguageSelect value={value} options={LANGS} label="Input language" onChange={onChange} />);
    const trigger = screen.getByRole("button", { name: "Input language" });
    return { onChange, trigger };
  }

  it("filters by label in list order and marks the first match", () => {
    setup();
    fireEvent.click(screen.getByRole("button", { name: "Input language" }));
    const search = screen.getByLabelText("Search input language");
    expect(document.activeElement).toBe(search);
    for (const q of ["ind", "IND "]) {
      fireEvent.change(search, { target: { value: q } });
      const options = screen.getAllByRole("option");
      expect(options.map((o) => o.textContent)).toEqual(["Hindi", "Indonesian", "Sindhi"]);
      expect(options[0].className).toContain("is-active");
    }
  });

  it("chooses with the keys, wraps around and hands back the focus", () => {
    const { onChange, trigger } = setup("en");
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    const search = screen.getByLabelText("Search input language");
    fireEvent.keyDown(search, { key: "ArrowUp" });
    fireEvent.keyDown(search, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith("de");
    expect(document.activeElement).toBe(trigger);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("closes on Enter with no match and keeps the value; the current value can be chosen again", () => {
    const { onChange, trigger } = setup("de");
    fireEvent.click(trigger);
    fireEvent.change(screen.getByLabelText("Search input language"), { target: { value: "zzz" } });
    expect(screen.getByText("No matching language")).toBeTruthy();
    fireEvent.keyDown(screen.getByLabelText("Search input language"), { key: "Enter" });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("option", { name: "German" }));
    expect(onChange).toHaveBeenCalledWith("de");
  });

  it("shows the raw value when no option has it", () => {
    setup("xx");
    expect(screen.getByRole("button", { name: "Input language" }).textContent).toBe("xx");
  });
});

describe("mode menu", () => {
  function Host({ error, onChoose }: { error: string | null; onChoose: (e: unknown) => void }) {
    const anchor = useRef<HTMLButtonElement>(null);
    const [open, setOpen] = useState(true);
    return (
      <>
        <button ref={anchor}>+ New</button>
        {open && (
          <ModeMenu
            anchor={anchor}
            entries={[
              { slug: "email", name: "Email", description: "Polished e-mail" },
              { slug: "notes", name: "Notes", description: "Bullet notes" },
            ]}
            loading={false}
            error={error}
            onChoose={(e) => {
              onChoose(e);
              setOpen(false);
            }}
            onClose={() => setOpen(false)}
          />
        )}
      </>
    );
  }

  it("moves over custom and catalog items and chooses with Enter", () => {
    const onChoose = vi.fn();
    render(<Host error={null} onChoose={onChoose} />);
    expect(screen.getByRole("menu", { name: "Add mode" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "ArrowDown" });
    fireEvent.keyDown(window, { key: "ArrowDown" });
    fireEvent.keyDown(window, { key: "ArrowDown" });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(onChoose).toHaveBeenCalledWith(null);
  });

  it("after a failed catalog shows the error line and keys stay on the custom item", () => {
    const onChoose = vi.fn();
    render(<Host error="boom" onChoose={onChoose} />);
    expect(screen.getByText("Could not load templates")).toBeTruthy();
    expect(screen.getAllByRole("menuitem")).toHaveLength(1);
    fireEvent.keyDown(window, { key: "ArrowDown" });
    fireEvent.keyDown(window, { key: " " });
    expect(onChoose).toHaveBeenCalledWith(null);
  });

  it("closes on Escape and gives the focus back to the anchor", () => {
    render(<Host error={null} onChoose={vi.fn()} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement?.textContent).toBe("+ New");
  });
});

describe("hover tooltip", () => {
  it("shows after 80 ms, not when left sooner, and hides on a press", () => {
    vi.useFakeTimers();
    render(
      <HoverTooltip text="Collapse sidebar">
        <button>t</button>
      </HoverTooltip>,
    );
    const anchor = screen.getByText("t").parentElement!;
    expect(anchor.getAttribute("data-quorvel-drag-region")).toBe("false");
    fireEvent.mouseEnter(anchor);
    act(() => void vi.advanceTimersByTime(50));
    fireEvent.mouseLeave(anchor);
    act(() => void vi.advanceTimersByTime(100));
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.mouseEnter(anchor);
    act(() => void vi.advanceTimersByTime(80));
    expect(screen.getByRole("tooltip").textContent).toBe("Collapse sidebar");
    fireEvent.mouseDown(anchor);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("never shows when its text function gives nothing on entry", () => {
    vi.useFakeTimers();
    let text: string | null = null;
    render(
      <HoverTooltip text={() => text}>
        <span>name</span>
      </HoverTooltip>,
    );
    fireEvent.mouseEnter(screen.getByText("name").parentElement!);
    text = "Full name";
    act(() => void vi.advanceTimersByTime(200));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("save notice", () => {
  function Host({ first }: { first: Notice }) {
    const [notice, setNotice] = useState<Notice>(first);
    return (
      <div className="app-content">
        <input aria-label="field" />
        <button onClick={() => setNotice({ kind: "success", message: "Saved." })}>again</button>
        <SaveNotice notice={notice} onDismiss={() => setNotice(null)} />
      </div>
    );
  }

  it("dismisses a success notice after its duration; an error stays", () => {
    vi.useFakeTimers();
    const { unmount } = render(<Host first={{ kind: "success", message: "x".repeat(100) }} />);
    act(() => void vi.advanceTimersByTime(5499));
    expect(screen.getByRole("status").className).toContain("save-notice--success");
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
    unmount();
    render(<Host first={{ kind: "error", message: "Failed." }} />);
    act(() => void vi.advanceTimersByTime(60000));
    expect(screen.getByRole("alert").textContent).toBe("Failed.");
  });

  it("takes the focus from a field and scrolls the content to the top", () => {
    render(<Host first={null} />);
    const field = screen.getByLabelText("field");
    const area = document.querySelector<HTMLElement>(".app-content")!;
    field.focus();
    area.scrollTop = 120;
    fireEvent.click(screen.getByText("again"));
    field.focus();
    fireEvent.click(screen.getByText("again"));
    expect(document.activeElement).not.toBe(field);
    expect(area.scrollTop).toBe(0);
  });
});

describe("confirmation dialog", () => {
  it("cancels from the backdrop, but not while its action runs", () => {
    const onCancel = vi.fn();
    const { rerender } = render(
      <ConfirmDialog title="Delete?" body="Gone." action="Delete" busy={false} onCancel={onCancel} onConfirm={vi.fn()} />,
    );
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole("presentation"));
    expect(onCancel).toHaveBeenCalledTimes(1);
    rerender(<ConfirmDialog title="Delete?" body="Gone." action="Delete" busy onCancel={onCancel} onConfirm={vi.fn()} />);
    fireEvent.mouseDown(screen.getByRole("presentation"));
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect((screen.getByText("Delete") as HTMLButtonElement).disabled).toBe(true);
  });

  // Shift+Tab as WebKitGTK reports it (ISO_Left_Tab has no key name), and as
  // other engines do.
  it.each([
    ["Unidentified", "Tab"],
    ["Tab", "Tab"],
  ])("keeps Tab and Shift+Tab inside (key %j, code %j)", (key, code) => {
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue({ length: 1 } as unknown as DOMRectList);
    render(
      <>
        <button type="button">Outside</button>
        <ConfirmDialog title="Delete?" body="Gone." action="Delete" busy={false} onCancel={vi.fn()} onConfirm={vi.fn()} />
      </>,
    );
    const cancel = screen.getByText("Cancel");
    const remove = screen.getByText("Delete");
    cancel.focus();
    const back = new KeyboardEvent("keydown", { key, code, shiftKey: true, bubbles: true, cancelable: true });
    act(() => void cancel.dispatchEvent(back));
    expect(back.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(remove);
    const on = new KeyboardEvent("keydown", { key, code, bubbles: true, cancelable: true });
    act(() => void remove.dispatchEvent(on));
    expect(document.activeElement).toBe(cancel);
  });
});
