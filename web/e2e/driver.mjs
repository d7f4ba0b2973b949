// A small W3C WebDriver client for WebKitWebDriver driving MiniBrowser, and a
// static server for the built page with a stand-in native bridge, all on
// 127.0.0.1.
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as netServer } from "node:net";
import { extname, join, normalize } from "node:path";

const MINIBROWSER_CANDIDATES = [
  "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
  "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
  "/usr/libexec/webkit2gtk-4.1/MiniBrowser",
];

export function findMiniBrowser() {
  const found = MINIBROWSER_CANDIDATES.find((p) => existsSync(p));
  if (!found) throw new Error("MiniBrowser of WebKitGTK 4.1 not found: run scripts/setup (package libwebkit2gtk-4.1-0)");
  return found;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = netServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// Serves dist/ at the origin root; the entry page gets the stand-in bridge
// before any module script runs.
export function servePage(dist) {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`the built page is missing: ${dist}/index.html`);
  const bridge = readFileSync(new URL("./fake-bridge.js", import.meta.url), "utf8");
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
    if (path === "/" || !existsSync(join(dist, path))) path = "/index.html";
    let body = readFileSync(join(dist, path));
    if (path === "/index.html") {
      body = Buffer.from(body.toString("utf8").replace("<head>", `<head><script>${bridge}</script>`));
    }
    res.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream" });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

export async function startDriver() {
  if (!process.env.DISPLAY) throw new Error("no X display: run the browser tests under xvfb-run (scripts/test does)");
  const port = await freePort();
  // In a process group of its own, so that stopping it also ends the
  // browser it started, even when the driver no longer answers.
  const proc = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "pipe"], detached: true });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const spawnError = new Promise((_, reject) =>
    proc.once("error", (e) => reject(new Error(`WebKitWebDriver could not start (${e.message}): run scripts/setup (package webkit2gtk-driver)`))),
  );
  const base = `http://127.0.0.1:${port}`;
  const ready = (async () => {
    const end = Date.now() + DRIVER_START_LIMIT_MS;
    while (Date.now() < end) {
      try {
        const r = await fetch(`${base}/status`, { signal: AbortSignal.timeout(1000) });
        if (r.ok) return;
      } catch {}
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`WebKitWebDriver did not answer within ${DRIVER_START_LIMIT_MS} ms: ${stderr}`);
  })();
  const stop = () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    try {
      process.kill(-proc.pid, "SIGKILL");
    } catch {}
  };
  // A test process that ends for any reason leaves no browser behind.
  process.once("exit", stop);
  try {
    await Promise.race([ready, spawnError]);
  } catch (e) {
    stop();
    throw e;
  }
  return { base, stop };
}

// Every request to the driver has its own limit: a browser that stops
// answering fails the step that asked, naming it, instead of holding the
// suite until the outer time-out. The limit is generous: on two busy cores
// an engine that shares them with other tests' browsers took over 20 s to
// answer a navigation or a script.
const REQUEST_LIMIT_MS = 60000;
const DRIVER_START_LIMIT_MS = 60000;
// Scripts are short reads of the page; one that runs longer means the page
// is busy (or still navigating), and the caller retries.
const SCRIPT_LIMIT_MS = 5000;
const PAGE_LOAD_LIMIT_MS = 45000;
// A script sent while the engine swaps documents may never be answered, the
// driver's own script limit notwithstanding: a wait abandons such an attempt
// and sends the script again.
const ATTEMPT_LIMIT_MS = 3000;

async function call(base, method, path, body, limitMs = REQUEST_LIMIT_MS) {
  let r;
  try {
    r = await fetch(`${base}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(limitMs),
    });
  } catch (e) {
    const what = e?.name === "TimeoutError" ? `no answer within ${limitMs} ms` : e?.message;
    throw new Error(`${method} ${path}: ${what}`);
  }
  const json = await r.json();
  if (!r.ok) {
    const error = new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    error.driverError = json.value?.error;
    throw error;
  }
  return json.value;
}

// Errors of one attempt that a later attempt may not meet: the page was
// navigating or too busy to run the script in time.
const PASSING = new Set(["timeout", "script timeout", "javascript error", "stale element reference", "no such element"]);
const passing = (e) => PASSING.has(e.driverError) || /no answer within/.test(e.message);

export async function newSession(driver) {
  const value = await call(
    driver.base,
    "POST",
    "/session",
    {
    capabilities: {
      alwaysMatch: {
        pageLoadStrategy: "eager",
        timeouts: { script: SCRIPT_LIMIT_MS, pageLoad: PAGE_LOAD_LIMIT_MS, implicit: 0 },
        "webkitgtk:browserOptions": { binary: findMiniBrowser(), args: ["--automation"] },
      },
    },
    },
    30000,
  );
  const id = value.sessionId;
  const s = (method, path, body, limitMs) => call(driver.base, method, `/session/${id}${path}`, body, limitMs);
  const session = {
    go: (url) => s("POST", "/url", { url }),
    run: (script, ...args) => s("POST", "/execute/sync", { script, args }),
    runAsync: (script, ...args) => s("POST", "/execute/async", { script, args }),
    find: async (css) => {
      const found = await s("POST", "/element", { using: "css selector", value: css });
      return found["element-6066-11e4-a52f-4a4c8fd1ac6a"] ?? found.ELEMENT ?? Object.values(found)[0];
    },
    click: (el) => s("POST", `/element/${el}/click`, {}),
    // The accessible name the engine computes for an element.
    label: (el) => s("GET", `/element/${el}/computedlabel`),
    role: (el) => s("GET", `/element/${el}/computedrole`),
    type: (el, text) => s("POST", `/element/${el}/value`, { text }),
    keys: (...values) =>
      s("POST", "/actions", {
        actions: [
          {
            type: "key",
            id: "keyboard",
            actions: values.flatMap((v) => [
              { type: "keyDown", value: v },
              { type: "keyUp", value: v },
            ]),
          },
        ],
      }),
    // Raw key actions: [["down", KEY.Control], ["down", "k"], ["up", "k"], …].
    keySequence: (steps) =>
      s("POST", "/actions", {
        actions: [
          {
            type: "key",
            id: "keyboard",
            actions: steps.map(([kind, value]) => ({ type: kind === "down" ? "keyDown" : "keyUp", value })),
          },
        ],
      }),
    releaseKeys: () => s("DELETE", "/actions"),
    setWindowRect: (rect) => s("POST", "/window/rect", rect),
    // The page as drawn, a PNG.
    screenshot: async () => Buffer.from(await s("GET", "/screenshot"), "base64"),
    // Gives the browser window the keyboard focus, as a user's pointer would
    // on a display without a window manager: :focus and :focus-visible match
    // only in a focused window. The suite runs one browser at a time.
    async focusWindow() {
      const r = await s("GET", "/window/rect");
      const x = String(Math.round(r.x + r.width / 2));
      const y = String(Math.round(r.y + r.height / 2));
      await new Promise((resolve, reject) =>
        execFile("xdotool", ["mousemove", x, y], { timeout: 5000 }, (e) =>
          e ? reject(new Error(`xdotool could not move the pointer (${e.message}): run scripts/setup`)) : resolve(),
        ),
      );
      await session.until("return document.hasFocus()", "the window's keyboard focus");
    },
    close: () => call(driver.base, "DELETE", `/session/${id}`),
    // Waits until `script` returns a truthy value, at most `limitMs`; an
    // attempt that fails in passing (the page navigating, or too busy to
    // answer in time) is tried again within the same limit. The limit only
    // ends a wait for what never comes: on two busy cores a single request
    // took seconds, so it is as generous as a request's.
    async until(script, what, limitMs = REQUEST_LIMIT_MS, ...args) {
      const end = Date.now() + limitMs;
      let last;
      let lastError = null;
      do {
        try {
          last = await s("POST", "/execute/sync", { script, args }, Math.max(500, Math.min(ATTEMPT_LIMIT_MS, end - Date.now())));
          lastError = null;
          if (last) return last;
        } catch (e) {
          if (!passing(e)) throw new Error(`waiting for ${what}: ${e.message}`);
          lastError = e;
        }
        await new Promise((r) => setTimeout(r, 40));
      } while (Date.now() < end);
      const seen = lastError ? `last attempt: ${lastError.message}` : `last: ${JSON.stringify(last)}`;
      throw new Error(`timed out after ${limitMs} ms waiting for ${what} (${seen})`);
    },
  };
  return session;
}

// The bound of a suite's set-up and clean-up (a browser start included).
export const HOOK = { timeout: 60000 };

export const KEY = {
  Enter: "\uE007",
  Escape: "\uE00C",
  Tab: "\uE004",
  Space: " ",
  Shift: "\uE008",
  Control: "\uE009",
  Alt: "\uE00A",
  F5: "\uE035",
  RightShift: "\uE050",
  RightControl: "\uE051",
  RightAlt: "\uE052",
  RightMeta: "\uE053",
};
