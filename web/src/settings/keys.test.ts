import { describe, expect, it } from "vitest";
import {
  acceleratorKeyName,
  defaultShortcut,
  detectPlatform,
  keycapLabels,
  keyIdFromEvent,
  keyIdLabel,
  recordKeyDown,
  recordKeyUp,
  type KeyEventLike,
  type ShortcutKind,
} from "./keys";

const ev = (code: string, key = "", mods: Partial<KeyEventLike> = {}): KeyEventLike => ({
  code,
  key,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("key-cap labels of every key the core knows", () => {
  const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((l) => [`Key${l}`, l, l]);
  const digits = "0123456789".split("").map((d) => [`Digit${d}`, d, d]);
  const fkeys = Array.from({ length: 20 }, (_, i) => [`F${i + 1}`, `F${i + 1}`, `F${i + 1}`]);
  const named = [
    ["Equal", "Equal", "Equal"],
    ["Minus", "Minus", "Minus"],
    ["BracketRight", "BracketRight", "BracketRight"],
    ["BracketLeft", "BracketLeft", "BracketLeft"],
    ["Quote", "Quote", "Quote"],
    ["Semicolon", "Semicolon", "Semicolon"],
    ["Backslash", "Backslash", "Backslash"],
    ["Comma", "Comma", "Comma"],
    ["Slash", "Slash", "Slash"],
    ["Period", "Period", "Period"],
    ["Backquote", "Backquote", "Backquote"],
    ["VolumeUp", "VolumeUp", "VolumeUp"],
    ["VolumeDown", "VolumeDown", "VolumeDown"],
    ["Mute", "Mute", "Mute"],
    ["Enter", "Enter", "Enter"],
    ["Tab", "Tab", "Tab"],
    ["Space", "Space", "Space"],
    ["Backspace", "Backspace", "Backspace"],
    ["Escape", "Esc", "Esc"],
    ["Help", "Help", "Help"],
    ["Insert", "Insert", "Insert"],
    ["Home", "Home", "Home"],
    ["PageUp", "PageUp", "PageUp"],
    ["Delete", "Delete", "Delete"],
    ["End", "End", "End"],
    ["PageDown", "PageDown", "PageDown"],
    ["ArrowLeft", "Left", "Left"],
    ["ArrowRight", "Right", "Right"],
    ["ArrowDown", "Down", "Down"],
    ["ArrowUp", "Up", "Up"],
    ["MetaRight", "Right ⌘", "Right Win"],
    ["MetaLeft", "Left ⌘", "Left Win"],
    ["ShiftLeft", "Left ⇧", "Left Shift"],
    ["CapsLock", "Caps Lock", "Caps Lock"],
    ["AltLeft", "Left ⌥", "Left Alt"],
    ["ControlLeft", "Left ⌃", "Left Ctrl"],
    ["ShiftRight", "Right ⇧", "Right Shift"],
    ["AltRight", "Right ⌥", "Right Alt"],
    ["ControlRight", "Right ⌃", "Right Ctrl"],
    ["Fn", "Fn", "Fn"],
    ["Function", "Fn", "Fn"],
  ];
  it.each([...letters, ...digits, ...fkeys, ...named])("%s: %s / %s", (id, mac, other) => {
    expect(keyIdLabel(id, "mac")).toBe(mac);
    expect(keyIdLabel(id, "other")).toBe(other);
  });
});

describe("accelerator labels", () => {
  it.each([
    ["toggle", "CmdOrCtrl+Shift+Space", ["⌘", "⇧", "Space"], ["Ctrl", "Shift", "Space"]],
    ["polish", "CmdOrCtrl+Shift+E", ["⌘", "⇧", "E"], ["Ctrl", "Shift", "E"]],
    ["toggle", "Super+Alt+KeyK", ["⌘", "⌥", "K"], ["Win", "Alt", "K"]],
    ["toggle", "ctrl + option + esc", ["⌃", "⌥", "Esc"], ["Ctrl", "Alt", "Esc"]],
    ["toggle", "ArrowUp", ["Up"], ["Up"]],
    ["ptt", "MetaRight", ["Right ⌘"], ["Right Win"]],
    ["cancel", "Escape", ["Esc"], ["Esc"]],
    ["polish", "Shift+;", ["⇧", ";"], ["Shift", ";"]],
    ["toggle", "  ", [], []],
  ] as [ShortcutKind, string, string[], string[]][])("%s %j", (kind, value, mac, other) => {
    expect(keycapLabels(kind, value, "mac")).toEqual(mac);
    expect(keycapLabels(kind, value, "other")).toEqual(other);
  });
});

describe("recording keys", () => {
  it.each([
    ["toggle", "mac", ev("Escape", "Escape"), "Escape"],
    ["toggle", "mac", ev("Backspace", "Backspace"), "Backspace"],
    ["toggle", "mac", ev("Enter", "Enter"), "Enter"],
    ["toggle", "mac", ev("F5", "F5"), "F5"],
    ["toggle", "mac", ev("KeyK", "k", { metaKey: true, shiftKey: true }), "CmdOrCtrl+Shift+K"],
    ["toggle", "mac", ev("Space", " ", { ctrlKey: true, altKey: true }), "Ctrl+Alt+Space"],
    ["toggle", "mac", ev("ArrowUp", "ArrowUp", { metaKey: true }), "CmdOrCtrl+Up"],
    ["toggle", "mac", ev("KeyE", "´", { altKey: true }), "Alt+E"],
    ["toggle", "other", ev("Space", " ", { ctrlKey: true, shiftKey: true }), "CmdOrCtrl+Shift+Space"],
    ["toggle", "other", ev("KeyK", "k", { metaKey: true }), "Super+K"],
    ["toggle", "other", ev("IntlBackslash", "<", { ctrlKey: true }), "CmdOrCtrl+IntlBackslash"],
    ["polish", "mac", ev("KeyE", "E", { shiftKey: true }), "Shift+E"],
    ["ptt", "mac", ev("MetaRight", "Meta", { metaKey: true }), "MetaRight"],
    ["ptt", "mac", ev("KeyA", "A", { shiftKey: true }), "KeyA"],
    ["ptt", "other", ev("OSRight", "Meta"), "MetaRight"],
    ["cancel", "mac", ev("Escape", "Escape"), "Escape"],
    ["cancel", "mac", ev("", "a"), "KeyA"],
    ["cancel", "mac", ev("", "7"), "Digit7"],
    ["cancel", "mac", ev("", " "), "Space"],
    ["cancel", "mac", ev("Fn", ""), "Function"],
  ] as [ShortcutKind, "mac" | "other", KeyEventLike, string][])("%s on %s → %s", (kind, platform, e, value) => {
    expect(recordKeyDown(kind, e, platform)).toEqual({ value });
  });

  it.each([
    ["polish", ev("KeyE", "e"), "unsupported"],
    ["toggle", ev("ShiftLeft", "Shift", { shiftKey: true }), "modifier_only"],
    ["polish", ev("MetaLeft", "Meta", { metaKey: true }), "modifier_only"],
    ["toggle", ev("", ""), "unsupported"],
    ["ptt", ev("Unidentified", ""), "unsupported"],
  ] as [ShortcutKind, KeyEventLike, string][])("%s fails with %s (%#)", (kind, e, failure) => {
    expect(recordKeyDown(kind, e, "mac")).toEqual({ failure });
  });

  it.each([
    ["Right Option alone", ev("AltRight", "Alt"), { value: "AltRight" }],
    ["Shift released while Command is held", ev("ShiftLeft", "Shift", { metaKey: true }), { failure: "ignore" }],
    ["Command released last", ev("MetaLeft", "Meta", { metaKey: true }), { value: "MetaLeft" }],
    ["Fn alone", ev("Fn", ""), { value: "Function" }],
    ["a letter", ev("KeyA", "a"), { failure: "ignore" }],
  ])("key-up: %s", (_n, e, step) => expect(recordKeyUp(e)).toEqual(step));

  it("names accelerator keys", () => {
    expect(acceleratorKeyName("IntlRo", "ro")).toBeNull();
    expect(acceleratorKeyName("Numpad5", "5")).toBe("5");
    expect(acceleratorKeyName("F24", "")).toBe("F24");
    expect(acceleratorKeyName("F25", "")).toBeNull();
    expect(keyIdFromEvent({ code: "", key: "" })).toBe("Unidentified");
  });
});

describe("platform and defaults", () => {
  it.each([
    [{ platform: "MacIntel", userAgent: "" }, "mac", "MetaRight"],
    [{ platform: "", userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)" }, "mac", "MetaRight"],
    [{ platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" }, "other", "AltRight"],
  ])("%j", (nav, platform, ptt) => {
    expect(detectPlatform(nav)).toBe(platform);
    expect(defaultShortcut("ptt", platform as "mac" | "other")).toBe(ptt);
  });
});
