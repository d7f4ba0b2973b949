import { invoke } from "../host";

export type AudioInputDevice = { id: string; name: string; is_default: boolean };

export const AUDIO_INPUTS_CHANGED = "zenuk:audio-inputs-changed";
export const MIC_LABEL_REFRESH = "zenuk:mic-label-refresh";
const POLL_INTERVAL_MS = 1000;

// One poll per page, shared by the microphone label and the Configuration page.
let started = false;
let lastSignature = "";

// Names and order play no part: only which devices exist and which is default.
export function deviceSignature(devices: AudioInputDevice[]): string {
  return devices
    .map((d) => `${d.id}\t${d.is_default ? "1" : "0"}`)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .join("\n");
}

export function requestMicLabelRefresh(): void {
  window.dispatchEvent(new Event(MIC_LABEL_REFRESH));
}

export async function pollMicrophones(): Promise<AudioInputDevice[]> {
  let devices: AudioInputDevice[];
  try {
    const reply = await invoke<AudioInputDevice[] | null>("list_audio_input_devices");
    devices = Array.isArray(reply) ? reply : [];
  } catch {
    devices = [];
  }
  const signature = deviceSignature(devices);
  if (signature !== lastSignature) {
    lastSignature = signature;
    window.dispatchEvent(new CustomEvent(AUDIO_INPUTS_CHANGED, { detail: devices }));
    requestMicLabelRefresh();
  }
  return devices;
}

export function startMicrophonePoll(): void {
  if (started) return;
  started = true;
  const poll = () => {
    void pollMicrophones();
  };
  poll();
  window.setInterval(poll, POLL_INTERVAL_MS);
  window.addEventListener("focus", poll);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") poll();
  });
}

export function micPollStarted(): boolean {
  return started;
}
