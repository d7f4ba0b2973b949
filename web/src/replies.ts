// The shape of every reply and event payload the page reads, checked where it
// enters the page: a view then never meets a number where it expects text,
// and a reply that does not fit fails its command with one clear text instead
// of breaking whatever renders it.

// Returns what is wrong with `value` (naming where), or null when it fits.
export type Shape = (value: unknown, at: string) => string | null;

export const UNREADABLE_REPLY = "The app sent a reply this window cannot read. Try again.";

const kind = (v: unknown) => (v === null ? "null" : Array.isArray(v) ? "a list" : typeof v);

const typed =
  (name: string, test: (v: unknown) => boolean): Shape =>
  (v, at) =>
    test(v) ? null : `${at} is ${kind(v)}, not ${name}`;

export const text = typed("text", (v) => typeof v === "string");
export const flag = typed("true or false", (v) => typeof v === "boolean");
export const number = typed("a number", (v) => typeof v === "number" && Number.isFinite(v));
export const anything: Shape = () => null;
// Milliseconds since 1970 that a Date can hold (±100,000,000 days).
export const timestamp = typed("a time", (v) => typeof v === "number" && Number.isFinite(v) && Math.abs(v) <= 8.64e15);

export const nullable =
  (shape: Shape): Shape =>
  (v, at) =>
    v === null ? null : shape(v, at);

// A field the core may leave out (or send as null).
export const optional =
  (shape: Shape): Shape =>
  (v, at) =>
    v === undefined || v === null ? null : shape(v, at);

export const list =
  (item: Shape): Shape =>
  (v, at) => {
    if (!Array.isArray(v)) return `${at} is ${kind(v)}, not a list`;
    for (let i = 0; i < v.length; i++) {
      const problem = item(v[i], `${at}[${i}]`);
      if (problem) return problem;
    }
    return null;
  };

// Fields not named here are let through untouched: the core may add some.
export const record =
  (fields: Record<string, Shape>): Shape =>
  (v, at) => {
    if (typeof v !== "object" || v === null || Array.isArray(v)) return `${at} is ${kind(v)}, not an object`;
    const o = v as Record<string, unknown>;
    for (const [key, shape] of Object.entries(fields)) {
      const problem = shape(o[key], `${at}.${key}`);
      if (problem) return problem;
    }
    return null;
  };

const settings = record({
  hotkey: text,
  push_to_talk_hotkey: text,
  cancel_hotkey: text,
  polish_hotkey: text,
  copy_instead_of_paste: flag,
  noise_removal: flag,
  dictation_sounds: flag,
  input_device: text,
});

const profile = record({
  id: text,
  name: text,
  kind: text,
  catalog_slug: text,
  stt_provider: text,
  stt_model: text,
  language: text,
  output_mode: text,
  llm_provider: text,
  llm_model: text,
  temperature: number,
  max_tokens: number,
  prompt_template: text,
  tone: text,
});
const profiles = record({ profiles: list(profile), active_profile_id: text });

const catalogEntry = record({
  slug: text,
  name: text,
  description: text,
  default_tone: text,
  prompt_template: text,
  sort_order: number,
});

const historyEntry = record({
  id: text,
  timestamp_ms: timestamp,
  profile_name: optional(text),
  status: optional(text),
  kind: optional(text),
  polished_text: optional(text),
  transcript_native: optional(text),
  prompt_template: optional(text),
  language: optional(text),
  tone: optional(text),
  output_mode: optional(text),
  stt_provider: optional(text),
  stt_model: optional(text),
  llm_provider: optional(text),
  llm_model: optional(text),
});

const session = record({ logged_in: flag, email: nullable(text), user_id: nullable(text), cloud_mode: flag });

export const updateDialogState = record({
  phase: text,
  title: text,
  detail: text,
  version: text,
  currentVersion: text,
  notes: text,
  progress: number,
  autoInstall: flag,
  showOk: flag,
});

export const previewState = record({ state: text, error: optional(text), error_actions: optional(text) });

// Commands not named here reply with nothing the page reads.
export const REPLY_SHAPES: Record<string, Shape> = {
  cloud_mode_enabled: flag,
  dev_tools_enabled: flag,
  get_settings: settings,
  save_settings: settings,
  get_profiles: profiles,
  save_profile: profiles,
  delete_profile: profiles,
  set_active_profile: profiles,
  fetch_mode_catalog: list(catalogEntry),
  history_list: list(historyEntry),
  list_audio_input_devices: list(record({ id: text, name: text, is_default: flag })),
  get_input_device_label: text,
  toast_take_pending: nullable(text),
  preview_get_state: previewState,
  auth_get_config: record({ supabase_url: text, supabase_anon_key: text, site_url: text }),
  auth_get_session: session,
  auth_take_links: nullable(list(text)),
  auth_take_notice: nullable(record({ kind: text, message: text })),
  auth_try_restore: session,
  auth_set_session: session,
  auth_sign_in_password: session,
  auth_exchange_handoff: session,
  auth_start_google_loopback: record({ port: number }),
  auth_wait_google_loopback: text,
  update_dialog_state: nullable(updateDialogState),
  app_menu_items: list(record({ id: text, text: text })),
  desktop_shortcuts: record({
    desktop_binds: flag,
    notice: nullable(text),
    commands: record({
      toggle: text,
      push_to_talk_press: text,
      push_to_talk_release: text,
      cancel: text,
      polish: text,
    }),
  }),
};

// What is wrong with a command's reply value, or null when it fits.
export function replyProblem(command: string, value: unknown): string | null {
  const shape = REPLY_SHAPES[command];
  return shape ? shape(value, "reply") : null;
}
