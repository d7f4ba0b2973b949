export type NoticeKind = "success" | "error";
export type Notice = { kind: NoticeKind; message: string } | null;

// How long a success notice stays: long enough to read, never past 12 s.
export function noticeDuration(message: string): number {
  return Math.min(12000, Math.max(3200, 55 * message.trim().length));
}

export function contentArea(): HTMLElement | null {
  return document.querySelector<HTMLElement>(".app-content");
}
