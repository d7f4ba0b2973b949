// Key identifiers (KeyboardEvent `code` values) and accelerator texts as the
// settings page records, shows and defaults them.

export type Platform = "mac" | "other";
export type ShortcutKind = "toggle" | "ptt" | "cancel" | "polish";
export type RecordStep = { value: string } | { failure: "unsupported" | "modifier_only" | "ignore" };

export type KeyEventLike = {
  code: string;
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
};

export function detectPlatform(nav: { platform?: string; userAgent?: string } = navigator): Platform {
  const platform = (nav.platform ?? "").toLowerCase();
  const agent = (nav.userAgent ?? "").toLowerCase();
  return platform.includes("mac") || agent.includes("mac os") ? "mac" : "other";
}

export function defaultShortcut(kind: ShortcutKind, platform: Platform): string {
  switch (kind) {
    case "toggle":
      return "CmdOrCtrl+Shift+Space";
    case "ptt":
      return platform === "mac" ? "MetaRight" : "AltRight";
    case "cancel":
      return "Escape";
    case "polish":
      return "CmdOrCtrl+Shift+E";
  }
}

export const MODIFIER_CODES = new Set([
  "ShiftLeft",
  "ShiftRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
  "OSLeft",
  "OSRight",
  "Fn",
  "Function",
]);

const unreadable = (id: string) => id === "" || id === "Unidentified";

export function keyIdFromEvent(e: Pick<KeyEventLike, "code" | "key">): string {
  const code = e.code ?? "";
  if (code === "OSRight") return "MetaRight";
  if (code === "OSLeft") return "MetaLeft";
  if (code === "Fn") return "Function";
  if (code !== "" && code !== "Unidentified") return code;
  const key = e.key ?? "";
  if (key === " ") return "Space";
  if (/^[A-Za-z]$/.test(key)) return `Key${key.toUpperCase()}`;
  if (/^[0-9]$/.test(key)) return `Digit${key}`;
  return key === "" ? "Unidentified" : key;
}

const AS_IS = new Set([
  "Space",
  "Enter",
  "Escape",
  "Backspace",
  "Delete",
  "Tab",
  "Home",
  "End",
  "PageUp",
  "PageDown",
  "Insert",
  "Minus",
  "Equal",
  "BracketLeft",
  "BracketRight",
  "Backslash",
  "Semicolon",
  "Quote",
  "Comma",
  "Period",
  "Slash",
  "Backquote",
]);

export function acceleratorKeyName(code: string, key: string): string | null {
  if (AS_IS.has(code)) return code;
  const arrow = /^Arrow(Up|Down|Left|Right)$/.exec(code);
  if (arrow) return arrow[1];
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  if (/^[A-Za-z0-9]$/.test(key ?? "")) return key.toUpperCase();
  return null;
}

export function recordKeyDown(kind: ShortcutKind, e: KeyEventLike, platform: Platform): RecordStep {
  const id = keyIdFromEvent(e);
  if (kind === "ptt" || kind === "cancel") return unreadable(id) ? { failure: "unsupported" } : { value: id };
  if (MODIFIER_CODES.has(e.code)) return { failure: "modifier_only" };
  if (unreadable(id)) return { failure: "unsupported" };
  if (!e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey) {
    return kind === "toggle" ? { value: id } : { failure: "unsupported" };
  }
  const words: string[] = [];
  if (platform === "mac") {
    if (e.metaKey) words.push("CmdOrCtrl");
    if (e.ctrlKey) words.push("Ctrl");
  } else {
    if (e.ctrlKey) words.push("CmdOrCtrl");
    if (e.metaKey) words.push("Super");
  }
  if (e.altKey) words.push("Alt");
  if (e.shiftKey) words.push("Shift");
  words.push(acceleratorKeyName(e.code, e.key) ?? id);
  return { value: words.join("+") };
}

const OWN_FLAG: Record<string, keyof KeyEventLike | null> = {
  MetaLeft: "metaKey",
  MetaRight: "metaKey",
  OSLeft: "metaKey",
  OSRight: "metaKey",
  ControlLeft: "ctrlKey",
  ControlRight: "ctrlKey",
  AltLeft: "altKey",
  AltRight: "altKey",
  ShiftLeft: "shiftKey",
  ShiftRight: "shiftKey",
  Fn: null,
  Function: null,
};

// A modifier pressed and released alone is a toggle key of its own.
export function recordKeyUp(e: KeyEventLike): RecordStep {
  if (!MODIFIER_CODES.has(e.code)) return { failure: "ignore" };
  const own = OWN_FLAG[e.code];
  const flags: (keyof KeyEventLike)[] = ["metaKey", "ctrlKey", "altKey", "shiftKey"];
  if (flags.some((f) => f !== own && e[f])) return { failure: "ignore" };
  const id = keyIdFromEvent(e);
  return unreadable(id) ? { failure: "unsupported" } : { value: id };
}

export function acceleratorPartLabel(part: string, platform: Platform): string {
  const p = part.toLowerCase();
  const mac = platform === "mac";
  if (p === "cmdorctrl" || p === "commandorcontrol") return mac ? "⌘" : "Ctrl";
  if (p === "cmd" || p === "command" || p === "meta" || p === "super") return mac ? "⌘" : "Win";
  if (p === "ctrl" || p === "control") return mac ? "⌃" : "Ctrl";
  if (p === "alt" || p === "option" || p === "opt") return mac ? "⌥" : "Alt";
  if (p === "shift") return mac ? "⇧" : "Shift";
  if (p === "space") return "Space";
  if (p === "escape" || p === "esc") return "Esc";
  if (p === "enter" || p === "return") return "Enter";
  if (p === "tab") return "Tab";
  if (p === "backspace") return "Backspace";
  if (p === "delete") return "Delete";
  const letter = /^key([a-z])$/.exec(p);
  if (letter) return letter[1].toUpperCase();
  const digit = /^digit([0-9])$/.exec(p);
  if (digit) return digit[1];
  if ([...part].length === 1) return part.toUpperCase();
  return part;
}

const SIDE_LABELS: Record<string, [string, string]> = {
  MetaRight: ["Right ⌘", "Right Win"],
  MetaLeft: ["Left ⌘", "Left Win"],
  AltRight: ["Right ⌥", "Right Alt"],
  AltLeft: ["Left ⌥", "Left Alt"],
  ShiftRight: ["Right ⇧", "Right Shift"],
  ShiftLeft: ["Left ⇧", "Left Shift"],
  ControlRight: ["Right ⌃", "Right Ctrl"],
  ControlLeft: ["Left ⌃", "Left Ctrl"],
};

export function keyIdLabel(id: string, platform: Platform): string {
  const side = SIDE_LABELS[id];
  if (side) return platform === "mac" ? side[0] : side[1];
  if (id === "Function" || id === "Fn") return "Fn";
  if (id === "Escape") return "Esc";
  if (id === "CapsLock") return "Caps Lock";
  const letter = /^Key([A-Z])$/.exec(id);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(id);
  if (digit) return digit[1];
  if (id.startsWith("Arrow")) return id.slice("Arrow".length);
  return id;
}

export function keycapLabels(kind: ShortcutKind, value: string, platform: Platform): string[] {
  const trimmed = value.trim();
  if (trimmed === "") return [];
  if (kind === "polish" || (kind === "toggle" && trimmed.includes("+"))) {
    return trimmed
      .split("+")
      .map((p) => p.trim())
      .filter((p) => p !== "")
      .map((p) => acceleratorPartLabel(p, platform));
  }
  return [keyIdLabel(trimmed, platform)];
}
