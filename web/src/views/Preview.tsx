import { useEffect, useState } from "react";
import { invoke, listen } from "../host";
import "./Preview.css";

type PreviewState = { state?: string; error?: string | null };

export default function Preview() {
  const [state, setState] = useState<PreviewState>({});

  useEffect(() => {
    const release = listen<PreviewState>("preview:state", ({ payload }) => setState(payload ?? {}));
    invoke<PreviewState>("preview_get_state")
      .then((s) => setState(s ?? {}))
      .catch(() => {});
    return () => {
      release.then((unlisten) => unlisten());
    };
  }, []);

  return (
    <div className="floating-root preview-root">
      <div className="preview-chip" data-state={state.state ?? "idle"}>
        {state.error ?? ""}
      </div>
    </div>
  );
}
