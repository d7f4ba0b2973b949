import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installDragRegions, windowLabel } from "./host";
import { WindowRouter } from "./WindowRouter";
import "./styles.css";

// No window shows a context menu, text fields included.
document.addEventListener("contextmenu", (e) => e.preventDefault());
installDragRegions();

const label = windowLabel();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <WindowRouter label={label} />
  </StrictMode>,
);
