import { invoke, listen } from "../host";

// Sign-in links for whichever view takes them: the login gate or the
// signed-in layout, one at a time. The core keeps every link until the page
// takes it, so one that came while the page still loaded (or while the
// session was being restored and neither view was there) waits in the core;
// here a link waits until a view takes it, so one that comes between two
// views is not lost either.

type Taker = (url: unknown) => void;

const waiting: unknown[] = [];
let taker: Taker | null = null;
let started = false;
let unclaimed: (() => void) | null = null;

function arrive(urls: unknown[]) {
  if (taker) for (const url of urls) taker(url);
  else {
    waiting.push(...urls);
    if (unclaimed && urls.some((url) => linkCode(url) !== null)) unclaimed();
  }
}

// A link heard as an event is in the core's keeping too: taking it there
// keeps a later load of the page from signing in with it again. `heard`
// names the links already delivered, each matched once.
async function takeFromCore(heard: unknown[]) {
  let kept: unknown;
  try {
    kept = await invoke<string[] | null>("auth_take_links");
  } catch {
    return;
  }
  if (!Array.isArray(kept)) return;
  const left = [...heard];
  const fresh = kept.filter((url) => {
    const at = left.indexOf(url);
    if (at < 0) return true;
    left.splice(at, 1);
    return false;
  });
  if (fresh.length > 0) arrive(fresh);
}

// Listens from now on; `whenUnclaimed` runs whenever a sign-in link waits
// with no view there to take it.
export function startLinkInbox(whenUnclaimed?: () => void): void {
  if (whenUnclaimed) unclaimed = whenUnclaimed;
  if (started) return;
  started = true;
  void listen<unknown>("quorvel-auth-url", ({ payload }) => {
    arrive([payload]);
    void takeFromCore([payload]);
  });
  void listen<unknown>("deep-link://new-url", ({ payload }) => {
    if (!Array.isArray(payload)) return;
    arrive(payload);
    void takeFromCore(payload);
  });
  void takeFromCore([]);
}

// Hands `take` every link that waits and every later one, until released.
export function takeLinks(take: Taker): () => void {
  startLinkInbox();
  taker = take;
  for (const url of waiting.splice(0)) take(url);
  return () => {
    if (taker === take) taker = null;
  };
}

// The one-time code of a "quorvel" sign-in link, or null for anything else.
export function linkCode(text: unknown): string | null {
  if (typeof text !== "string") return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "quorvel:") return null;
  const code = url.searchParams.get("code");
  if (code === null) return null;
  const trimmed = code.trim();
  return trimmed.length >= 16 ? trimmed : null;
}
