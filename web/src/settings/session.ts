import { invoke } from "../host";

export type AuthSessionView = {
  logged_in: boolean;
  email: string | null;
  user_id: string | null;
  cloud_mode: boolean;
};

export type SettingsNotice = { kind: "auth"; message: string } | null;

export type TabId = "modes" | "configuration" | "history" | "account";

// What the core says of the session: `view` is null outside cloud mode, and
// when neither the restore nor a plain read answered. Rejects when the core
// did not say whether cloud mode is on.
export type SessionAnswer = { cloudMode: boolean; view: AuthSessionView | null };

export async function readSession(): Promise<SessionAnswer> {
  const cloudMode = Boolean(await invoke<boolean>("cloud_mode_enabled"));
  if (!cloudMode) return { cloudMode, view: null };
  try {
    return { cloudMode, view: await invoke<AuthSessionView>("auth_try_restore") };
  } catch {
    try {
      return { cloudMode, view: await invoke<AuthSessionView>("auth_get_session") };
    } catch {
      return { cloudMode, view: null };
    }
  }
}

// A session asked for while no view was there to show it (at start-up, or
// after a revocation in a window never shown): the view's first look takes
// this answer rather than asking again, so a restore is never run twice.
let opening: Promise<SessionAnswer> | null = null;
let viewLooked = false;

// Once the view has looked, it follows the session itself.
export function askForSession(): void {
  if (viewLooked) return;
  opening = readSession();
  // Taken by the view; until then a rejection is nobody's to report.
  opening.catch(() => {});
}

export function takeSessionAnswer(): Promise<SessionAnswer> {
  viewLooked = true;
  const answer = opening ?? readSession();
  opening = null;
  return answer;
}
