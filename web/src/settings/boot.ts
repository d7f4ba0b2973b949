import { listen } from "../host";
import { startLinkInbox } from "./linkInbox";
import { askForSession } from "./session";

// The settings window is made hidden at start-up and may stay hidden all
// day. Until it is first shown it only restores the session, follows a
// revocation and takes sign-in links; the pages, their controls and style
// sheets load when the window first shows, or when a sign-in link needs a
// view to complete it. The engine reports a window never mapped as hidden
// and tells the document when it maps.
export function startSettingsWindow(root: HTMLElement): void {
  // The view's load once begun; one that failed is tried again at the next
  // showing.
  let view: Promise<void> | null = null;
  const open = () => {
    view ??= import("./view")
      .then((m) => m.showSettings(root))
      .catch((e) => {
        console.error("the settings view did not load", e);
        view = null;
      });
  };
  const onShow = () => {
    if (document.visibilityState === "visible") open();
  };

  askForSession();
  void listen("auth:session-revoked", () => askForSession());
  startLinkInbox(open);
  document.addEventListener("visibilitychange", onShow);
  window.addEventListener("focus", open);
  onShow();
}
