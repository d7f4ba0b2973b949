import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { WindowRouter } from "./WindowRouter";

export function showFloating(root: HTMLElement, label: string): void {
  createRoot(root).render(
    <StrictMode>
      <WindowRouter label={label} />
    </StrictMode>,
  );
}
