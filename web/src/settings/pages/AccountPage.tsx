import { useMemo } from "react";
import { SaveNotice } from "../controls";
import type { AuthSessionView } from "../session";

export type AccountPageProps = {
  asLoginGate?: boolean;
  initialSession?: AuthSessionView | null;
  onSessionChange: () => void;
  externalNotice?: string | null;
  onExternalNoticeDismiss: () => void;
};

// Stand-in until the account screen is built: the gate's heading and the
// sign-in notices the shell hands it.
export function AccountPage({ asLoginGate, externalNotice, onExternalNoticeDismiss }: AccountPageProps) {
  const notice = useMemo(
    () => (externalNotice ? { kind: "error" as const, message: externalNotice } : null),
    [externalNotice],
  );
  return (
    <div className={`account-page${asLoginGate ? " account-page--gate" : ""}`}>
      <SaveNotice notice={notice} onDismiss={onExternalNoticeDismiss} />
      <h1 className="account-title">{asLoginGate ? "Sign in to Quorvel" : "Account"}</h1>
    </div>
  );
}
