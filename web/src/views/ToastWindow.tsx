import { useEffect, useState } from "react";
import { invoke, listen } from "../host";
import { WindowBoundary } from "../WindowBoundary";
import "./ToastWindow.css";

// One short message; the core decides when it shows and hides, and the
// next toast replaces the text.
function ToastView() {
  const [message, setMessage] = useState("");

  useEffect(() => {
    let live = true;
    const release = listen<{ message?: unknown }>("toast:show", ({ payload }) => {
      const text = payload?.message;
      setMessage(typeof text === "string" ? text : "");
    });
    // A toast sent before this page subscribed is still waiting in the core.
    invoke<unknown>("toast_take_pending")
      .then((pending) => {
        if (live && typeof pending === "string" && pending !== "") setMessage(pending);
      })
      .catch(() => {});
    return () => {
      live = false;
      release.then((unlisten) => unlisten());
    };
  }, []);

  if (message === "") return null;
  return (
    <div className="toast-pill" role="status" aria-live="polite">
      {message}
    </div>
  );
}

// The core hides the toast on its own; a fault leaves the window empty.
export default function ToastWindow() {
  return (
    <WindowBoundary quiet>
      <ToastView />
    </WindowBoundary>
  );
}
