import { listen } from "../host";
import { startLinkInbox } from "./linkInbox";
import { askForSession } from "./session";

// How long after start-up the hidden window fetches and compiles its view's
// code: the start-up part, the session restore and the capsule's page have
// done their work by then, so the window's first showing has only its pages
// to build.
export const VIEW_CODE_AFTER_MS = 4000;

// The settings window is made hidden at start-up and may stay hidden all
// day. Until it is first shown it only restores the session, follows a
// revocation and takes sign-in links; the pages, their controls and style
// sheets are built when the window first shows, or when a sign-in link needs
// a view to complete it. The engine reports a window never mapped as hidden
// and tells the document when it maps.
export function startSettingsWindow(root: HTMLElement): void {
  // The view's code once asked for, and its load once begun; either that
  // failed is tried again at the next showing.
  let code: Promise<typeof import("./view")> | null = null;
  const viewCode = () =>
    (code ??= import("./view").catch((e) => {
      code = null;
      throw e;
    }));
  let view: Promise<void> | null = null;
  const open = () => {
    view ??= viewCode()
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
  // Its code only: the built pages would hold their memory and poll the
  // microphones all day in a window that may never show.
  window.setTimeout(() => {
    viewCode().catch(() => {});
  }, VIEW_CODE_AFTER_MS);
}
