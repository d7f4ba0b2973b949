import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fail, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { settle } from "../../test/settle";
import { newCustomProfile, uniqueProfileName, type Profile } from "../profiles";

const stored = (names: string[]) => names.map((name, i) => ({ ...newCustomProfile([]), id: `p${i}`, name }));

describe("unique profile names", () => {
  const fifty = "x".repeat(50);
  it.each([
    ["Custom", ["Custom", "Custom Two"], "Custom Three"],
    ["Email", ["Email"], "Email Two"],
    ["Email Two", ["Email", "Email Two"], "Email Three"],
    ["Meeting notes 2024", ["Meeting notes 2024"], "Meeting notes"],
    ["Notes Two 3", ["Notes Two"], "Notes Two Two"],
    ["Often", ["Often"], "Often Two"],
    ["Custom Two", ["Custom"], "Custom Two"],
    ["  ", [], "Custom"],
    ["Two", [], "Two"],
    [fifty, [fifty], `${"x".repeat(46)} Two`],
    ["Notes", ["notes", "NOTES TWO"], "Notes Three"],
  ])("%j with %j → %j", (wanted, names, want) => expect(uniqueProfileName(wanted, stored(names))).toBe(want));

  it("falls back to the time when every ordinal is taken", () => {
    const names = ["A", ...["Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten"].map((w) => `A ${w}`)];
    for (let n = 11; n <= 99; n++) names.push(`A ${n}`);
    expect(uniqueProfileName("A", stored(names), () => 1234)).toBe("A 1234");
  });
});


function view(profiles: Profile[], active = profiles[0]?.id ?? "") {
  return { profiles, active_profile_id: active };
}

async function mountModes(setup: (b: FakeBridge) => void) {
  vi.resetModules();
  const bridge = installFakeBridge("main");
  bridge.answer("fetch_mode_catalog", [
    { slug: "notes", name: "Notes", description: "Bullet notes", default_tone: "concise", prompt_template: "Make notes", sort_order: 2 },
    { slug: "email", name: "Email", description: "An e-mail", default_tone: "professional", prompt_template: "", sort_order: 1 },
  ]);
  setup(bridge);
  const { ModesPage } = await import("./ModesPage");
  render(
    <div className="app-content">
      <ModesPage devTools={false} />
    </div>,
  );
  await settle();
  return bridge;
}

const items = () => [...document.querySelectorAll(".modes-item")].map((e) => e.textContent);
const noticeText = () => document.querySelector(".save-notice")?.textContent ?? null;

describe("modes page", () => {
  it("lists profiles with the active badge and edits the active one", async () => {
    const two = stored(["Default", "Email"]);
    await mountModes((b) => b.answer("get_profiles", view(two, "p1")));
    expect(items()).toEqual(["Default", "EmailActive"]);
    expect((document.querySelector(".modes-editor input") as HTMLInputElement).value).toBe("Email");
    expect(screen.queryByText("Set active")).toBeNull();
  });

  it("refuses empty and duplicate names on the page and sends nothing", async () => {
    const bridge = await mountModes((b) => b.answer("get_profiles", view(stored(["Default", "Email"]))));
    const input = document.querySelector<HTMLInputElement>(".modes-editor input")!;
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.click(screen.getByText("Save profile"));
    expect(noticeText()).toBe("Profile name cannot be empty.");
    fireEvent.change(input, { target: { value: " EMAIL " } });
    fireEvent.click(screen.getByText("Save profile"));
    expect(noticeText()).toBe("A profile with this name already exists.");
    fireEvent.change(input, { target: { value: "DEFAULT" } });
    bridge.answer("save_profile", (args: Record<string, unknown>) => view([(args as { profile: Profile }).profile, stored(["x", "Email"])[1]]));
    fireEvent.click(screen.getByText("Save profile"));
    await settle();
    expect(bridge.commands().filter((c) => c === "save_profile")).toHaveLength(1);
    expect(noticeText()).toBe("Profile saved successfully");
  });

  it("creates a template profile, cuts the name, and shows the stored one after saving", async () => {
    const bridge = await mountModes((b) => b.answer("get_profiles", view(stored(["Default"]))));
    fireEvent.click(screen.getByRole("button", { name: "Add mode" }));
    await settle();
    expect([...document.querySelectorAll(".mode-menu-item-name")].map((e) => e.textContent)).toEqual([
      "Custom mode",
      "Email",
      "Notes",
    ]);
    fireEvent.click(screen.getByText("Notes"));
    await settle();
    expect(items()).toEqual(["DefaultActive", "Notes (unsaved)"]);
    expect(document.querySelector(".system-mode-info")).not.toBeNull();
    expect(screen.queryByText("Delete")).toBeNull();
    const input = document.querySelector<HTMLInputElement>(".modes-editor input")!;
    fireEvent.change(input, { target: { value: `  ${"n".repeat(60)}` } });
    let sent: Profile | null = null;
    bridge.answer("save_profile", (args: Record<string, unknown>) => {
      sent = (args as { profile: Profile }).profile;
      return view([...stored(["Default"]), { ...sent, id: "new1" }]);
    });
    fireEvent.click(screen.getByText("Create profile"));
    await settle();
    expect(sent!.name).toBe("n".repeat(50).slice(0, 48));
    expect(sent!).toMatchObject({ kind: "system", catalog_slug: "notes", prompt_template: "Make notes", tone: "concise" });
    expect(Object.keys(sent!)).toHaveLength(14);
    expect(noticeText()).toBe("Profile created successfully");
    expect(screen.getByText("Save profile")).toBeTruthy();
    expect(screen.getByText("Set active")).toBeTruthy();
  });

  it("deletes after confirmation and moves to the active profile; the last one cannot go", async () => {
    const bridge = await mountModes((b) => b.answer("get_profiles", view(stored(["Default", "Email"]), "p0")));
    fireEvent.click(screen.getByText("Email"));
    await settle();
    fireEvent.click(screen.getByText("Delete"));
    expect(screen.getByRole("alertdialog").textContent).toContain("This will permanently delete the Email profile.");
    bridge.answer("delete_profile", view(stored(["Default"]), "p0"));
    fireEvent.click(screen.getAllByText("Delete").at(-1)!);
    await settle();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(noticeText()).toBe("Profile deleted successfully");
    const del = screen.getByText("Delete") as HTMLButtonElement;
    expect(del.disabled).toBe(true);
    expect(del.title).toBe("Cannot delete the last profile.");
  });

  it("set active drops unsaved edits; config:synced drops an unsaved new profile", async () => {
    const bridge = await mountModes((b) => b.answer("get_profiles", view(stored(["Default", "Email"]), "p0")));
    fireEvent.click(screen.getByText("Email"));
    await settle();
    fireEvent.change(document.querySelector(".modes-editor input")!, { target: { value: "Renamed" } });
    bridge.answer("set_active_profile", view(stored(["Default", "Email"]), "p1"));
    fireEvent.click(screen.getByText("Set active"));
    await settle();
    expect(document.querySelector<HTMLInputElement>(".modes-editor input")!.value).toBe("Email");
    expect(noticeText()).toBe("Active profile updated");
    fireEvent.click(screen.getByText("Duplicate"));
    expect(items()).toContain("Email Two (unsaved)");
    act(() => bridge.emit("config:synced"));
    await settle();
    expect(items()).toEqual(["DefaultActive", "Email"]);
  });

  it.each([
    ["a failed command", fail("Failed to read profiles"), "Failed to read profiles"],
    ["a reply it refuses", { profiles: "none", active_profile_id: "" }, "The app sent a reply this window cannot read. Try again."],
  ])("after %s it offers Retry, not an empty list to add to", async (_, answer, text) => {
    const bridge = await mountModes((b) => b.answer("get_profiles", answer));
    expect(noticeText()).toBe(text);
    expect(screen.queryByText("Select or create a profile.")).toBeNull();
    expect(screen.queryByRole("button", { name: "Add mode" })).toBeNull();
    bridge.answer("get_profiles", view(stored(["Default", "Email"])));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(noticeText()).toBeNull();
    expect(items()).toEqual(["DefaultActive", "Email"]);
  });

  it("shows the catalog failure only in the menu", async () => {
    await mountModes((b) => {
      b.answer("get_profiles", view(stored(["Default"])));
      b.answer("fetch_mode_catalog", fail("offline"));
    });
    expect(noticeText()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add mode" }));
    expect(screen.getByText("Could not load templates")).toBeTruthy();
    fireEvent.click(screen.getByText("Custom mode"));
    await settle();
    expect(noticeText()).toBeNull();
    expect(items()).toEqual(["DefaultActive", "Custom (unsaved)"]);
  });

  it.each([
    ["Custom mode", () => fireEvent.click(screen.getByText("Custom mode"))],
    ["Duplicate", () => fireEvent.click(screen.getByText("Duplicate"))],
  ])("gives the name field of a new profile the focus (%s)", async (what, make) => {
    await mountModes((b) => b.answer("get_profiles", view(stored(["Default"]))));
    if (what === "Custom mode") fireEvent.click(screen.getByRole("button", { name: "Add mode" }));
    make();
    await settle(3, 60);
    expect(document.activeElement).toBe(document.querySelector(".modes-editor input"));
    expect(items()).toContain(what === "Duplicate" ? "Default Two (unsaved)" : "Custom (unsaved)");
  });

  it("fills a stored template's empty instructions from the catalog", async () => {
    const p = { ...stored(["Mail"])[0], kind: "system", catalog_slug: "notes", prompt_template: " " };
    await mountModes((b) => b.answer("get_profiles", view([p])));
    expect((screen.getByLabelText("AI instructions") as HTMLTextAreaElement).value).toBe("Make notes");
  });
});
