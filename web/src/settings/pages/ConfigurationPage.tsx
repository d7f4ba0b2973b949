import { useEffect } from "react";
import { startMicrophonePoll } from "../micPoll";

// Stand-in until the Configuration page is built; it already starts the
// microphone poll it relies on.
export function ConfigurationPage(_props: { devTools: boolean }) {
  useEffect(() => startMicrophonePoll(), []);
  return <div className="settings-panel page-placeholder">Configuration</div>;
}
