import { installDragRegions, windowLabel } from "./host";
import { startSettingsWindow } from "./settings/boot";
import "./styles.css";

// No window shows a context menu, text fields included.
document.addEventListener("contextmenu", (e) => e.preventDefault());
installDragRegions();

// The floating windows and the settings window share this document but not
// their scripts: the settings window, hidden most of the day, loads neither
// the page framework nor its pages before it is first shown.
const FLOATING = new Set(["overlay", "toast", "preview", "update-dialog"]);

const label = windowLabel();
const root = document.getElementById("root")!;
if (FLOATING.has(label)) {
  import("./floating")
    .then((m) => m.showFloating(root, label))
    .catch((e) => console.error("the window's view did not load", e));
} else {
  startSettingsWindow(root);
}
