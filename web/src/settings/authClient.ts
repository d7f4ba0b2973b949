import { GoTrueClient } from "@supabase/auth-js";

export type AuthConfig = { supabase_url: string; supabase_anon_key: string; site_url: string };

export const BUILT_IN_SITE = "https://quorvel.app";
export const NO_REPLY_ADDRESS = "no-reply@quorvel.app";
export const SUPPORT_ADDRESS = "support@quorvel.app";
const REQUEST_LIMIT_MS = 15000;

export function siteAddress(config: AuthConfig | null): string {
  const url = config?.site_url ?? "";
  return url ? url.replace(/\/$/, "") : BUILT_IN_SITE;
}

// Every request of the page client gives up after 15 s.
async function timedFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_LIMIT_MS);
  try {
    return await fetch(input, { ...init, signal: controller.signal });
  } catch (e) {
    if (controller.signal.aborted) throw new Error("Request timed out.");
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

// A fresh client for one action; it keeps no session anywhere, so nothing
// of the account ever reaches web storage.
export function pageClient(config: AuthConfig | null): GoTrueClient | null {
  if (!config?.supabase_url || !config.supabase_anon_key) return null;
  return new GoTrueClient({
    url: `${config.supabase_url.replace(/\/$/, "")}/auth/v1`,
    headers: { apikey: config.supabase_anon_key, Authorization: `Bearer ${config.supabase_anon_key}` },
    persistSession: false,
    autoRefreshToken: false,
    detectSessionInUrl: false,
    storageKey: `quorvel-page-${Math.random().toString(36).slice(2)}`,
    fetch: timedFetch,
  });
}

function rawText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) {
    const name = e.name || "";
    const message = e.message || "";
    if (name && message) return `${name}: ${message}`;
    return name || message || String(e);
  }
  if (e && typeof e === "object") {
    const m = (e as { message?: unknown }).message;
    if (typeof m === "string" && m.trim() !== "") return m;
  }
  return String(e);
}

const NETWORK = [
  "timed out",
  "timeouterror",
  "aborted",
  "supabase may be unreachable",
  "can't reach the sign-in service",
  "authretryablefetcherror",
  "failed to fetch",
  "load failed",
  "networkerror",
  "network request failed",
];

export function friendlyAuthError(e: unknown): string {
  const text = rawText(e);
  const t = text.toLowerCase();
  const has = (...parts: string[]) => parts.some((p) => t.includes(p));
  if (has("invalid login credentials", "invalid credentials")) return "Incorrect email or password.";
  if (has("email not confirmed")) return "Confirm your email before signing in. Check your inbox for the link.";
  if (has("user already registered", "already been registered"))
    return "An account with this email already exists. Sign in instead.";
  if (has("token has expired or is invalid", "otp_expired"))
    return "That code didn't work — it may have expired or already been used. Send a new one below.";
  if (has("rate limit", "too many", "for security purposes"))
    return "We just sent an email to this address. Wait a minute, then try again.";
  if (has("error sending confirmation email", "error sending email"))
    return `We couldn't send the confirmation email. Try again in a minute, or contact ${SUPPORT_ADDRESS}.`;
  if (has(...NETWORK)) return "The sign-in service isn't responding. This is usually temporary — try again in a moment.";
  return text.replace(/^(error|authapierror|authretryablefetcherror):\s*/i, "");
}
