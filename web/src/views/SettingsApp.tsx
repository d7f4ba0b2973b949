import { useEffect, useState } from "react";
import { DRAG_REGION_ATTRIBUTE, invoke } from "../host";

// Placeholder of the settings window: the drag strip under the window
// buttons and the start-up questions the real settings view asks.
export function SettingsApp() {
  const [status, setStatus] = useState("Loading…");

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        await invoke<boolean>("dev_tools_enabled");
        await invoke<boolean>("cloud_mode_enabled");
        if (live) setStatus("Quorvel");
      } catch (e) {
        if (live) setStatus(String(e));
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="settings-placeholder">
      <div className="settings-titlebar" {...{ [DRAG_REGION_ATTRIBUTE]: "true" }} />
      <div className="settings-placeholder__body" data-status={status}>
        {status}
      </div>
    </div>
  );
}
