import { lazy, Suspense } from "react";
import { CapsuleWindow } from "./views/CapsuleWindow";
import { SettingsApp } from "./settings/SettingsApp";
import { UpdateDialog } from "./views/UpdateDialog";

// Their own script and style sheet arrive on first render; the window shows
// nothing until both have loaded.
const ToastWindow = lazy(() => import("./views/ToastWindow"));
const Preview = lazy(() => import("./views/Preview"));

// The label is compared exactly; any label but the four floating ones gets
// the settings window.
export function WindowRouter({ label }: { label: string }) {
  switch (label) {
    case "overlay":
      return <CapsuleWindow />;
    case "toast":
      return (
        <Suspense fallback={null}>
          <ToastWindow />
        </Suspense>
      );
    case "preview":
      return (
        <Suspense fallback={null}>
          <Preview />
        </Suspense>
      );
    case "update-dialog":
      return <UpdateDialog />;
    default:
      return <SettingsApp />;
  }
}
