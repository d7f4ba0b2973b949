import { INPUT_LANGUAGES, TONES } from "./languages";

export type HistoryEntry = {
  id: string;
  timestamp_ms: number;
  profile_name?: string;
  status?: string;
  kind?: string;
  polished_text?: string | null;
  transcript_native?: string | null;
  prompt_template?: string | null;
  language?: string | null;
  tone?: string | null;
  stt_provider?: string | null;
  stt_model?: string | null;
  llm_provider?: string | null;
  llm_model?: string | null;
};

export const NO_VOICE_TEXT = "No voice found in recording";
export const INSTRUCTIONS_PREVIEW = 180;

const s = (v: string | null | undefined) => v ?? "";
export const isNoVoice = (e: HistoryEntry) => e.status === "no_voice";
export const isTyped = (e: HistoryEntry) => e.kind === "selection";
export const processedText = (e: HistoryEntry) => s(e.polished_text);

export function matches(e: HistoryEntry, search: string, devTools: boolean): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  const parts = [processedText(e), s(e.transcript_native), s(e.profile_name), s(e.prompt_template)];
  if (devTools) parts.push(s(e.stt_provider), s(e.stt_model), s(e.llm_provider), s(e.llm_model));
  parts.push(s(e.language), s(e.tone), isNoVoice(e) ? NO_VOICE_TEXT : "", isTyped(e) ? "typed" : "dictation");
  return parts.join("\n").toLowerCase().includes(q);
}

function dayStart(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function dayLabel(ms: number, now: number = Date.now()): string {
  const day = dayStart(ms);
  const today = dayStart(now);
  const t = new Date(today);
  // The day before today by the calendar, not 24 h back (daylight saving).
  const yesterday = new Date(t.getFullYear(), t.getMonth(), t.getDate() - 1).getTime();
  if (day === today) return "Today";
  if (day === yesterday) return "Yesterday";
  return new Date(ms).toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric", year: "numeric" });
}

export function groupByDay(entries: HistoryEntry[], now: number = Date.now()) {
  const groups: { label: string; entries: HistoryEntry[] }[] = [];
  const byLabel = new Map<string, { label: string; entries: HistoryEntry[] }>();
  for (const e of entries) {
    const label = dayLabel(e.timestamp_ms, now);
    let g = byLabel.get(label);
    if (!g) {
      g = { label, entries: [] };
      byLabel.set(label, g);
      groups.push(g);
    }
    g.entries.push(e);
  }
  return groups;
}

export function languageLabel(code: string | null | undefined): string {
  const c = s(code);
  if (c === "" || c === "auto") return "Automatic";
  return INPUT_LANGUAGES.find((l) => l.value === c)?.label ?? c;
}

export function toneLabel(tone: string | null | undefined): string {
  const t = s(tone);
  return TONES.find((x) => x.value === t)?.label ?? t;
}

export function instructionsPreview(text: string, expanded: boolean): { text: string; button: string | null } {
  if (text.length <= INSTRUCTIONS_PREVIEW) return { text, button: null };
  if (expanded) return { text, button: "Show less" };
  return { text: `${text.slice(0, INSTRUCTIONS_PREVIEW).trimEnd()}…`, button: "Show more" };
}

export function drawerTitle(ms: number): string {
  if (!ms) return "";
  return new Date(ms).toLocaleString(undefined, {
    month: "short",
    day: "numeric",
    year: "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
}
