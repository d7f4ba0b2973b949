// The capsule window is on screen all day: at rest nothing in it may keep the
// engine drawing, and each window loads only its own view's code.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { newSession, servePage, startDriver } from "./driver.mjs";

const dist = process.env.QUORVEL_PAGE_DIST;
let page, driver, s;

before(async () => {
  assert.ok(dist, "QUORVEL_PAGE_DIST must name the built page (ctest sets it)");
  page = await servePage(dist);
  driver = await startDriver();
  s = await newSession(driver);
});

after(async () => {
  await s?.close().catch(() => {});
  driver?.stop();
  page?.server.close();
});

// The settings window as it starts signed out.
const SIGNED_OUT = {
  cloud_mode_enabled: { value: true },
  auth_try_restore: { error: "No saved session." },
  auth_get_session: { value: { logged_in: false, email: null, user_id: null, cloud_mode: true } },
};

async function open(label) {
  const query = new URLSearchParams({ label, answers: JSON.stringify(label === "main" ? SIGNED_OUT : {}) });
  await s.go(`${page.origin}/?${query}`);
  await s.until("return document.readyState !== 'loading' && window.__quorvelDispatch !== undefined", "the page script");
  if (label === "overlay") await s.until("return document.querySelector('.capsule')", "the capsule");
}

const emit = (event, payload) => s.run("window.__quorvelDispatch({ event: arguments[0], payload: arguments[1] })", event, payload);

// Every animation of the document with its kind, name and state.
const animations = () =>
  s.run(`return document.getAnimations().map((a) => ({
    kind: a.constructor.name,
    name: a.animationName ?? a.transitionProperty ?? "",
    state: a.playState,
    time: Number(a.currentTime ?? 0),
  }))`);
const running = async () => (await animations()).filter((a) => a.state === "running");
const runningNames = async () =>
  (await running())
    .filter((a) => a.kind === "CSSAnimation")
    .map((a) => a.name)
    .sort();
const settled = "return document.getAnimations().every((a) => a.playState !== 'running')";
const WAVE_DELAYS = [0, 80, 160, 240, 320];
// Lets the page's clock run on: a check that something does not move has to
// give it the time to.
const pageWait = async (ms) => {
  const until = await s.run(`return performance.now() + ${ms}`);
  await s.until(`return performance.now() > ${until}`, `${ms} ms of the page's time`);
};

// The wave's bars as the page shows them: each bar's vertical scale and
// opacity, and whether it is animated at all (a bar whose lag has not passed
// yet stands without a transform).
const BARS = `[...document.querySelectorAll(".capsule-wave__bar")].map((bar) => {
  const style = getComputedStyle(bar);
  const m = style.transform === "none" ? null : style.transform.match(/-?[\\d.e-]+/g).map(Number);
  return { moving: m !== null, scale: m ? m[3] : 1, skew: m ? m[1] + m[2] : 0, opacity: Number(style.opacity) };
})`;
const waveLook = () => s.run(`return JSON.stringify(${BARS})`);
// Waits until the wave shows something other than `look`.
const waveMoved = (look, what) => s.until(`return JSON.stringify(${BARS}) !== arguments[0]`, what, 15000, look);
// Samples the bars in the page, more often than the wave steps, until
// `done(seen)` holds over what the bars showed; returns every sample.
async function sampleWave(done, what) {
  await s.run(`window.__waveSamples = [];
    window.__waveDone = false;
    const seen = [0, 1, 2, 3, 4].map(() => ({ low: false, high: false, looks: new Set() }));
    const done = ${done};
    const timer = setInterval(() => {
      const row = ${BARS};
      window.__waveSamples.push(row);
      row.forEach((b, i) => {
        seen[i].low ||= b.moving && b.scale < 0.4;
        seen[i].high ||= b.moving && b.scale > 0.9;
        seen[i].looks.add(b.scale);
      });
      if (done(seen)) clearInterval(timer), (window.__waveDone = true);
    }, 7);`);
  await s.until("return window.__waveDone === true", what, 60000);
  return s.run("return window.__waveSamples");
}

// A bar's vertical scale and opacity at a moment of its cycle, from the
// wave's key frames: .28 and .55 at both ends, 1 and 1 half way, eased in and
// out between key frames.
function bezier(x1, y1, x2, y2) {
  const at = (a, b, t) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  return (x) => {
    let lo = 0,
      hi = 1;
    for (let i = 0; i < 40; i++) {
      const mid = (lo + hi) / 2;
      if (at(x1, x2, mid) < x) lo = mid;
      else hi = mid;
    }
    return at(y1, y2, (lo + hi) / 2);
  };
}
const easeInOut = bezier(0.42, 0, 0.58, 1);
const CYCLE = 850;
const STEP = 0.25;
// The look at every STEP ms of a cycle.
const cycle = Array.from({ length: CYCLE / STEP }, (_, j) => {
  const p = (j * STEP) / CYCLE;
  const k = p < 0.5 ? easeInOut(p / 0.5) : 1 - easeInOut((p - 0.5) / 0.5);
  return { scale: 0.28 + 0.72 * k, opacity: 0.55 + 0.45 * k };
});
// The moment of the wave that best explains one sample of the five bars,
// each WAVE_DELAYS[i] behind the first, and how far the sample is from it.
function fitMoment(row) {
  let best = { at: -1, error: Infinity };
  for (let at = 0; at < WAVE_DELAYS.at(-1) + CYCLE; at += STEP) {
    let error = 0;
    row.forEach((bar, i) => {
      const t = at - WAVE_DELAYS[i];
      if (t < 0) error = Math.max(error, bar.moving ? Infinity : 0);
      else {
        const want = cycle[Math.round(t / STEP) % cycle.length];
        error = Math.max(error, bar.moving ? Math.abs(bar.scale - want.scale) + Math.abs(bar.opacity - want.opacity) : Infinity);
      }
    });
    if (error < best.error) best = { at, error };
  }
  return best;
}

describe("capsule animations", () => {
  it("run nothing at rest and nothing on the engine's clock while the wave moves", async () => {
    await open("overlay");
    await s.until(settled, "a capsule at rest");
    // The dots exist at rest, paused; the bars have no animations at all.
    const rest = await animations();
    assert.deepEqual(
      rest.filter((a) => a.kind === "CSSAnimation").map((a) => a.name),
      Array(3).fill("capsule-dot"),
    );
    assert.deepEqual(await running(), []);

    // Recording: once the pill has grown, nothing runs on the engine's own
    // clock, yet the wave goes on moving.
    await emit("capsule:phase", { phase: "recording" });
    await s.until(`return ${BARS}.every((b) => b.moving)`, "every bar moving");
    await s.until(settled, "the pill grown");
    await waveMoved(await waveLook(), "the wave moving with nothing running");
    assert.deepEqual(await running(), []);

    // The same phase again carries on instead of starting over: the last
    // bar, late by its lag at the start, never stands still again.
    await emit("capsule:phase", { phase: "recording" });
    const again = await sampleWave("(seen) => seen.every((b) => b.looks.size > 5)", "the wave going on");
    assert.ok(
      again.every((row) => row.every((b) => b.moving)),
      "the wave restarted",
    );

    await emit("capsule:phase", { phase: "processing" });
    await s.until("return document.getAnimations().some((a) => a.animationName === 'capsule-dot' && a.playState === 'running')", "the dots");
    assert.deepEqual(await runningNames(), Array(3).fill("capsule-dot"));
    // Out of its phase the wave stands still.
    await pageWait(100);
    const left = await waveLook();
    await pageWait(300);
    assert.equal(await waveLook(), left, "the wave moved outside the recording");

    await emit("capsule:phase", { phase: "idle" });
    await s.until(settled, "the capsule back at rest");
    await emit("capsule:phase", { phase: "something else" });
    await s.until(settled, "the rest look of an unknown phase");
    // Back to recording, the wave carries on where it stood.
    await emit("capsule:phase", { phase: "recording" });
    const resumed = await sampleWave("(seen) => seen.every((b) => b.looks.size > 5)", "the wave moving again");
    assert.notEqual(JSON.stringify(resumed.at(-1)), left, "the wave stood still");
    assert.ok(
      resumed.every((row) => row.every((b) => b.moving)),
      "the wave started over",
    );
    await emit("capsule:phase", { phase: "idle" });
  });

  it("step the wave's bars through its key frames, each bar 80 ms behind the one before", async () => {
    await open("overlay");
    await emit("capsule:phase", { phase: "recording" });
    // Until every bar has been low and high and shown several looks (a busy
    // machine slows the steps, not what each shows).
    const samples = await sampleWave(
      "(seen) => seen.every((b) => b.low && b.high && b.looks.size > 5)",
      "every bar through its cycle",
    );
    assert.ok(samples.length > 20, `only ${samples.length} samples`);
    const moments = new Set();
    for (const row of samples) {
      row.forEach((bar, i) => assert.equal(bar.skew, 0, `bar ${i}: ${JSON.stringify(bar)}`));
      // One moment of the key frames, each bar at its lag, explains all five
      // bars: one timer moves them together.
      const { at, error } = fitMoment(row);
      assert.ok(error < 0.03, `no moment of the wave shows ${JSON.stringify(row)} (best ${at} ms, off by ${error})`);
      moments.add(at);
    }
    // The wave took many steps, not one.
    assert.ok(moments.size > 5, `the wave took only ${moments.size} steps`);
    await emit("capsule:phase", { phase: "idle" });
  });

  it("move nothing while the window is hidden", async () => {
    await open("overlay");
    await emit("capsule:phase", { phase: "recording" });
    await s.until(`return ${BARS}.every((b) => b.moving)`, "the wave");
    // The engine reports a hidden window through the page's visibility.
    const setVisibility = (state) =>
      s.run(
        `Object.defineProperty(document, "visibilityState", { value: arguments[0], configurable: true });
         document.dispatchEvent(new Event("visibilitychange"));`,
        state,
      );
    await setVisibility("hidden");
    await s.until("return document.querySelector('.overlay-root').hasAttribute('data-hidden')", "the hidden look");
    await pageWait(100);
    const hiddenAt = await waveLook();
    await pageWait(300);
    assert.equal(await waveLook(), hiddenAt, "the wave moved in a hidden window");
    assert.deepEqual(await running(), []);
    await setVisibility("visible");
    await waveMoved(hiddenAt, "the wave again");
    await emit("capsule:phase", { phase: "idle" });
    await s.until(settled, "the capsule back at rest");
  });
});

describe("window entries", () => {
  // The chunks a window fetched, by their name before the content hash.
  const chunks = () =>
    s.run(`return performance.getEntriesByType("resource")
      .map((e) => new URL(e.name).pathname)
      .filter((p) => p.startsWith("/assets/") && /\\.(js|css)$/.test(p))
      .map((p) => p.slice(8).replace(/-[\\w-]{8}\\.(js|css)$/, ".$1"))
      .sort()`);

  // Every view but the capsule shares the window's error boundary chunk; the
  // floating windows load the framework with their router, the settings
  // window with its view.
  const boundary = ["WindowBoundary.css", "WindowBoundary.js"];
  const floating = ["floating.js", "framework.js"];
  for (const [label, ready, own] of [
    ["overlay", ".capsule", floating],
    ["toast", "#root", [...floating, "ToastWindow.css", "ToastWindow.js", ...boundary]],
    ["preview", "#root", [...floating, "Preview.css", "Preview.js", ...boundary]],
    ["update-dialog", ".floating-root", [...floating, "UpdateDialog.css", "UpdateDialog.js", ...boundary]],
    ["main", ".app-titlebar-drag", ["view.js", "framework.js", "SettingsApp.css", "SettingsApp.js", ...boundary]],
  ]) {
    it(`${label} loads only its own view`, async () => {
      await open(label);
      await s.until(`return document.querySelector(${JSON.stringify(ready)})`, "the view");
      // A busy engine records a chunk's entry once it has loaded it, so the
      // style sheet can be listed after the script: wait for every one.
      const pending = JSON.stringify(own.map((c) => [c.replace(/\.(js|css)$/, "-"), c.slice(c.lastIndexOf("."))]));
      if (own.length)
        await s.until(
          `const names = performance.getEntriesByType("resource").map((e) => e.name);
           return ${pending}.every(([stem, ext]) => names.some((n) => n.includes(stem) && n.endsWith(ext)));`,
          "its chunks",
        );
      assert.deepEqual(await chunks(), ["index.css", "index.js", ...own].sort());
      // What the window holds: the settings window's rules and its account client only there.
      const loaded = await s.run(`return performance.getEntriesByType("resource")
        .map((e) => new URL(e.name).pathname).filter((p) => p.startsWith("/assets/"))`);
      const text = loaded.map((p) => readFileSync(join(dist, p), "utf8"));
      const holds = {
        settingsRules: text.some((t) => t.includes(".app-titlebar-drag")),
        authClient: text.some((t) => t.includes("supabase.auth.token")),
      };
      assert.deepEqual(holds, { settingsRules: label === "main", authClient: label === "main" });
    });
  }
});
