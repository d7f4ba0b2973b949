export type AuthSessionView = {
  logged_in: boolean;
  email: string | null;
  user_id: string | null;
  cloud_mode: boolean;
};

export type SettingsNotice = { kind: "auth"; message: string } | null;

export type TabId = "modes" | "configuration" | "history" | "account";
