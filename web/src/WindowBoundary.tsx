import { Component, type ErrorInfo, type ReactNode } from "react";
import "./WindowBoundary.css";

export const WINDOW_FAULT_TEXT = "Something went wrong in this window.";

type Props = {
  children: ReactNode;
  // The one way on the fallback offers (Reload, Close); none for a window
  // that the core hides by itself.
  action?: { label: string; run: () => void };
  // Windows that show nothing of their own (the toast) stay empty.
  quiet?: boolean;
};

// A fault while rendering one window's view leaves a short message with a
// way on instead of an empty (or, for floating windows, invisible) window.
export class WindowBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("a window's view failed", error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    if (this.props.quiet) return null;
    return <WindowFault action={this.props.action} />;
  }
}

export function WindowFault({ action }: { action?: Props["action"] }) {
  return (
    <div className="window-fault" role="alert">
      <p className="window-fault__text">{WINDOW_FAULT_TEXT}</p>
      {action && (
        <button type="button" className="window-fault__action" autoFocus onClick={action.run}>
          {action.label}
        </button>
      )}
    </div>
  );
}
