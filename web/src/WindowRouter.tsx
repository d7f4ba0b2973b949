import { lazy, Suspense } from "react";
import { CapsuleWindow } from "./views/CapsuleWindow";

// Every view but the capsule's brings its own script and style sheet, fetched
// on first render; the window shows nothing until both have loaded. So the
// floating windows never load the settings pages, the account client or the
// key tables, and the capsule's document, on screen all day, stays small.
const ToastWindow = lazy(() => import("./views/ToastWindow"));
const Preview = lazy(() => import("./views/Preview"));
const UpdateDialog = lazy(() => import("./views/UpdateDialog").then((m) => ({ default: m.UpdateDialog })));
const SettingsApp = lazy(() => import("./settings/SettingsApp").then((m) => ({ default: m.SettingsApp })));

function Own({ children }: { children: React.ReactNode }) {
  return <Suspense fallback={null}>{children}</Suspense>;
}

// The label is compared exactly; any label but the four floating ones gets
// the settings window.
export function WindowRouter({ label }: { label: string }) {
  switch (label) {
    case "overlay":
      return <CapsuleWindow />;
    case "toast":
      return (
        <Own>
          <ToastWindow />
        </Own>
      );
    case "preview":
      return (
        <Own>
          <Preview />
        </Own>
      );
    case "update-dialog":
      return (
        <Own>
          <UpdateDialog />
        </Own>
      );
    default:
      return (
        <Own>
          <SettingsApp />
        </Own>
      );
  }
}
