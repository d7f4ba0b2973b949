// Profile rules of the Modes page, kept apart from the view so they can be
// checked as tables.

export type Profile = {
  id: string;
  name: string;
  kind: string;
  catalog_slug: string;
  stt_provider: string;
  stt_model: string;
  language: string;
  output_mode: string;
  llm_provider: string;
  llm_model: string;
  temperature: number;
  max_tokens: number;
  prompt_template: string;
  tone: string;
};

export type ProfilesView = { profiles: Profile[]; active_profile_id: string };

export type ModeCatalogEntry = {
  slug: string;
  name: string;
  description: string;
  default_tone: string;
  prompt_template: string;
  sort_order: number;
};

export const NAME_LIMIT = 50;
export const PROMPT_LIMIT = 10000;

const ORDINALS = ["Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten"];
const TRAILING_ORDINAL = new RegExp(`\\s+(?:${ORDINALS.join("|")}|\\d+)$`, "i");

export const cut = (text: string, limit: number) => text.slice(0, limit);

// The name a new or duplicated profile gets: the wanted name, or the first
// free "<base> Two", "<base> Three", … "<base> 99".
export function uniqueProfileName(wanted: string, stored: Profile[], now: () => number = Date.now): string {
  const taken = new Set(stored.map((p) => p.name.trim().toLowerCase()).filter((n) => n !== ""));
  let base = wanted.trim() || "Custom";
  base = base.replace(TRAILING_ORDINAL, "").trim() || "Custom";
  base = cut(base, NAME_LIMIT);
  if (!taken.has(base.toLowerCase())) return base;
  for (let n = 2; n <= 99; n++) {
    const suffix = ` ${n <= 10 ? ORDINALS[n - 2] : String(n)}`;
    const candidate = cut(cut(base, Math.max(1, NAME_LIMIT - suffix.length)) + suffix, NAME_LIMIT);
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
  return cut(`${base} ${now()}`, NAME_LIMIT);
}

export function withEditorDefaults(p: Profile): Profile {
  return {
    ...p,
    kind: p.kind ? p.kind : "custom",
    catalog_slug: p.catalog_slug ?? "",
    output_mode: p.output_mode ? p.output_mode : "same_language",
  };
}

export function normaliseStored(p: Profile): Profile {
  return { ...p, name: cut(p.name ?? "", NAME_LIMIT), prompt_template: cut(p.prompt_template ?? "", PROMPT_LIMIT) };
}

export function newCustomProfile(stored: Profile[]): Profile {
  return {
    id: "",
    name: uniqueProfileName("Custom", stored),
    kind: "custom",
    catalog_slug: "",
    stt_provider: "elevenlabs",
    stt_model: "scribe_v1",
    language: "auto",
    output_mode: "same_language",
    llm_provider: "openai",
    llm_model: "gpt-4.1",
    temperature: 0.3,
    max_tokens: 1024,
    prompt_template: "",
    tone: "professional",
  };
}

export function newTemplateProfile(entry: ModeCatalogEntry, stored: Profile[]): Profile {
  return {
    ...newCustomProfile(stored),
    name: uniqueProfileName(entry.name, stored),
    kind: "system",
    catalog_slug: entry.slug,
    prompt_template: cut(entry.prompt_template ?? "", PROMPT_LIMIT),
    tone: entry.default_tone,
  };
}

// Why a save is refused before anything is sent, or null.
export function saveRefusal(edited: Profile, stored: Profile[]): string | null {
  const name = cut(edited.name.trim(), NAME_LIMIT);
  if (name === "") return "Profile name cannot be empty.";
  const lower = name.toLowerCase();
  const clash = stored.some((p) => (edited.id === "" || p.id !== edited.id) && p.name.trim().toLowerCase() === lower);
  return clash ? "A profile with this name already exists." : null;
}

export function sortCatalog(entries: ModeCatalogEntry[]): ModeCatalogEntry[] {
  return entries
    .map((e, i) => ({ e, i }))
    .sort((a, b) => a.e.sort_order - b.e.sort_order || a.i - b.i)
    .map(({ e }) => e);
}

export function isAutomaticLanguage(language: string | null | undefined): boolean {
  const l = (language ?? "").trim().toLowerCase();
  return l === "" || l === "auto";
}
