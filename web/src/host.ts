// The page's only way to the native host: commands, events and the current
// window's own operations. The host installs the window label and the
// message handler; everything else lives here, inside the main script.

import { replyProblem, UNREADABLE_REPLY } from "./replies";

export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

interface Bridge {
  postMessage(message: string): Promise<string>;
}

declare global {
  interface Window {
    __QUORVEL_WINDOW__?: { label: string };
    __quorvelDispatch?: (message: { event: string; payload: unknown }) => boolean;
    webkit?: { messageHandlers?: { quorvel?: Bridge } };
  }
}

export function windowLabel(): string {
  return window.__QUORVEL_WINDOW__?.label ?? "";
}

export const NO_ANSWER = "The app did not answer in time. Try again.";

// How long the page waits for an answer before it gives up with NO_ANSWER,
// so a command the core never answers ends in the page's error and its
// Retry rather than "Loading…" for good. The core answers its own commands
// at once; those that go over the network or wait for the user end by their
// own limits in the core, and the page waits longer than those.
export const ANSWER_LIMIT_MS = 20_000;
const LONGER_LIMITS_MS: Record<string, number> = {
  auth_try_restore: 75_000,
  auth_set_session: 75_000,
  auth_sign_in_password: 75_000,
  auth_exchange_handoff: 75_000,
  auth_logout: 75_000,
  fetch_mode_catalog: 75_000,
  // The sign-in in the browser: the core gives the user 300 s.
  auth_wait_google_loopback: 330_000,
};

export function answerLimitMs(command: string): number {
  return LONGER_LIMITS_MS[command] ?? ANSWER_LIMIT_MS;
}

function withinLimit(command: string, reply: Promise<string>): Promise<string> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      console.error(`${command} did not answer within ${answerLimitMs(command)} ms`);
      reject(NO_ANSWER);
    }, answerLimitMs(command));
  });
  return Promise.race([reply, late]).finally(() => clearTimeout(timer));
}

// Resolves with the command's JSON reply (null when it returns nothing);
// rejects with the handler's error text, a plain string. A reply that is not
// of the command's shape rejects with one clear text, so a view only ever
// renders values of the types it expects; one that does not come in time
// rejects with NO_ANSWER.
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.webkit?.messageHandlers?.quorvel;
  if (!bridge) throw "The native host is not available";
  let raw: string;
  try {
    raw = await withinLimit(command, bridge.postMessage(JSON.stringify({ command, args })));
  } catch (e) {
    if (e === NO_ANSWER) throw e;
    throw e instanceof Error ? e.message : String(e);
  }
  let reply: unknown;
  try {
    reply = JSON.parse(raw);
  } catch {
    reply = undefined;
  }
  if (typeof reply !== "object" || reply === null) throw unreadable(command, "the envelope is not an object");
  const envelope = reply as { ok?: unknown; value?: unknown; error?: unknown };
  if (envelope.ok === false) {
    if (typeof envelope.error === "string" && envelope.error.trim() !== "") throw envelope.error;
    throw unreadable(command, "the error is not text");
  }
  if (envelope.ok !== true) throw unreadable(command, "the envelope has no ok flag");
  const value = envelope.value ?? null;
  const problem = replyProblem(command, value);
  if (problem) throw unreadable(command, problem);
  return value as T;
}

function unreadable(command: string, problem: string): string {
  console.error(`reply of ${command} refused: ${problem}`);
  return UNREADABLE_REPLY;
}

const listeners = new Map<string, Set<EventHandler>>();

// Whether any listener heard it: a page that is still starting has none,
// and the host may send a state again until one does.
function dispatch(message: { event: string; payload: unknown }): boolean {
  const handlers = listeners.get(message.event);
  if (!handlers) return false;
  for (const handler of [...handlers]) {
    try {
      handler({ event: message.event, payload: message.payload });
    } catch (e) {
      console.error(`listener of ${message.event} failed`, e);
    }
  }
  return true;
}

// The host calls this for every event addressed to this window or to all.
window.__quorvelDispatch = dispatch;

// Hears an event however it was addressed; resolves with its release.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  const h = handler as EventHandler;
  handlers.add(h);
  return () => unlisten(event, h);
}

export function unlisten<T = unknown>(event: string, handler: EventHandler<T>): void {
  const handlers = listeners.get(event);
  if (!handlers) return;
  handlers.delete(handler as EventHandler);
  if (handlers.size === 0) listeners.delete(event);
}

export const currentWindow = {
  label: windowLabel(),
  close: () => invoke<null>("plugin:window|close", { label: windowLabel() }),
  hide: () => invoke<null>("plugin:window|hide", { label: windowLabel() }),
  startDragging: () => invoke<null>("plugin:window|start_dragging", { label: windowLabel() }),
  toggleMaximize: () => invoke<null>("plugin:window|internal_toggle_maximize", { label: windowLabel() }),
};

// Opens an address in the user's browser (`withApp` left out: the default).
export function openUrl(url: string, withApp?: string): Promise<null> {
  return invoke<null>("plugin:opener|open_url", withApp ? { url, with: withApp } : { url });
}

export const DRAG_REGION_ATTRIBUTE = "data-quorvel-drag-region";

// A primary press on an element that itself carries the marker moves the
// window; a double press zooms it as a title bar does.
export function installDragRegions(doc: Document = document): void {
  doc.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!(target instanceof Element) || target.getAttribute(DRAG_REGION_ATTRIBUTE) !== "true") return;
    e.preventDefault();
    const step = e.detail === 2 ? currentWindow.toggleMaximize() : currentWindow.startDragging();
    step.catch(() => {});
  });
}
