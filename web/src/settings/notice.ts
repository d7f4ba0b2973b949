import { UNREADABLE_REPLY } from "../replies";

export type NoticeKind = "success" | "error";
export type Notice = { kind: NoticeKind; message: string } | null;

// How long a success notice stays: long enough to read, never past 12 s.
export function noticeDuration(message: string): number {
  return Math.min(12000, Math.max(3200, 55 * message.trim().length));
}

export function contentArea(): HTMLElement | null {
  return document.querySelector<HTMLElement>(".app-content");
}

// A failed command's text as the page shows it. Commands fail with plain
// text; anything else is the page's own fault, whose script message means
// nothing to the user.
export function errorText(e: unknown): string {
  if (typeof e === "string" && e.trim() !== "") return e;
  console.error("a step of the page failed", e);
  return UNREADABLE_REPLY;
}
