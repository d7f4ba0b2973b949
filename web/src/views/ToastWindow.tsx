import { useEffect, useState } from "react";
import { invoke, listen } from "../host";
import "./ToastWindow.css";

export default function ToastWindow() {
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    const release = listen<{ message?: string }>("toast:show", ({ payload }) => {
      setMessage(payload?.message ?? "");
    });
    invoke<string | null>("toast_take_pending")
      .then((pending) => {
        if (pending) setMessage(pending);
      })
      .catch(() => {});
    return () => {
      release.then((unlisten) => unlisten());
    };
  }, []);

  return (
    <div className="floating-root toast-root">
      {message !== null && <div className="toast">{message}</div>}
    </div>
  );
}
