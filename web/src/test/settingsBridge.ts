import { installFakeBridge, type FakeBridge } from "./fakeBridge";

export const SIGNED_IN = { logged_in: true, email: "jane.doe@example.com", user_id: "u1", cloud_mode: true };
export const SIGNED_OUT = { logged_in: false, email: null, user_id: null, cloud_mode: true };

// The settings window's host as a start in cloud mode finds it, nobody
// signed in; a test answers the restore and anything else itself.
export function installSettingsBridge(): FakeBridge {
  const bridge = installFakeBridge("main");
  bridge.answer("dev_tools_enabled", false);
  bridge.answer("cloud_mode_enabled", true);
  bridge.answer("get_input_device_label", "USB Mic (Default)");
  bridge.answer("list_audio_input_devices", []);
  // A desktop that shows the tray: the window offers none of its items.
  bridge.answer("app_menu_items", []);
  bridge.answer("auth_get_config", { supabase_url: "", supabase_anon_key: "", site_url: "" });
  bridge.answer("auth_get_session", SIGNED_OUT);
  return bridge;
}
