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

// The wave's bars: paused animations whose time the view moves itself.
const waveTime =
  "return Math.min(...document.getAnimations().filter((a) => a.animationName === 'capsule-wave-bar').map((a) => Number(a.currentTime)))";
const waveAt = (ms) => `${waveTime.replace("return ", "return (")}) >= ${ms}`;
const waveStates = () =>
  s.run("return document.getAnimations().filter((a) => a.animationName === 'capsule-wave-bar').map((a) => a.playState)");

// A bar's vertical scale and opacity at a moment of its cycle, from the
// wave's key frames: .28 and .55 at both ends, 1 and 1 half way, eased in and
// out between key frames; before its delay has passed the bar is unanimated.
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
function expectedBar(time, delay) {
  if (time < delay) return { scale: 1, opacity: 1 };
  const p = ((time - delay) % 850) / 850;
  const k = p < 0.5 ? easeInOut(p / 0.5) : 1 - easeInOut((p - 0.5) / 0.5);
  return { scale: 0.28 + 0.72 * k, opacity: 0.55 + 0.45 * k };
}

describe("capsule animations", () => {
  it("run nothing at rest and only the current phase's decoration otherwise", async () => {
    await open("overlay");
    await s.until(settled, "a capsule at rest");
    // The decorations exist at rest, paused.
    const rest = await animations();
    assert.equal(rest.filter((a) => a.kind === "CSSAnimation").length, 8);
    assert.deepEqual(await running(), []);

    // Recording: the wave moves while none of its animations runs on the
    // engine's own clock.
    await emit("capsule:phase", { phase: "recording" });
    await s.until(waveAt(100), "the wave moving");
    assert.deepEqual(await waveStates(), Array(5).fill("paused"));
    assert.deepEqual(await runningNames(), []);

    // The same phase again carries on instead of starting over.
    await s.until(waveAt(300), "the wave running a while");
    const before = await s.run(waveTime);
    await emit("capsule:phase", { phase: "recording" });
    await s.until(waveAt(before + 100), "the wave going on");
    const again = await s.run(waveTime);
    assert.ok(again >= before + 100, `the wave restarted: ${before} ms, then ${again} ms`);

    await emit("capsule:phase", { phase: "processing" });
    await s.until("return document.getAnimations().some((a) => a.animationName === 'capsule-dot' && a.playState === 'running')", "the dots");
    assert.deepEqual(await runningNames(), Array(3).fill("capsule-dot"));
    // Out of its phase the wave stands still.
    await pageWait(100);
    const left = await s.run(waveTime);
    await pageWait(300);
    assert.equal(await s.run(waveTime), left, "the wave moved outside the recording");

    await emit("capsule:phase", { phase: "idle" });
    await s.until(settled, "the capsule back at rest");
    await emit("capsule:phase", { phase: "something else" });
    await s.until(settled, "the rest look of an unknown phase");
    // Back to recording, the wave carries on where it stood.
    await emit("capsule:phase", { phase: "recording" });
    await s.until(`${waveTime.replace("return ", "return (")}) !== ${left}`, "the wave moving again");
    const resumed = await s.run(waveTime);
    assert.ok(resumed >= left, `the wave started over: ${left} ms, then ${resumed} ms`);
    await emit("capsule:phase", { phase: "idle" });
  });

  it("step the wave's bars through its key frames, each bar 80 ms behind the one before", async () => {
    await open("overlay");
    await emit("capsule:phase", { phase: "recording" });
    await s.until(waveAt(0), "the wave");
    // Sampled in the page, more often than the wave steps, until every bar
    // has been low and high and taken several steps (a busy machine slows
    // the steps, not what each shows): each bar's scale and opacity beside
    // the time it is at.
    await s.run(`window.__waveSamples = [];
      const seen = [0, 1, 2, 3, 4].map(() => ({ low: false, high: false, times: new Set() }));
      const timer = setInterval(() => {
        const bars = [...document.querySelectorAll(".capsule-wave__bar")];
        const row = bars.map((bar) => {
          const style = getComputedStyle(bar);
          const m = style.transform === "none" ? [1, 0, 0, 1] : style.transform.match(/-?[\\d.e-]+/g).map(Number);
          return { time: Number(bar.getAnimations()[0].currentTime), scale: m[3], skew: m[1] + m[2], opacity: Number(style.opacity) };
        });
        window.__waveSamples.push(row);
        row.forEach((b, i) => {
          seen[i].low ||= b.scale < 0.4;
          seen[i].high ||= b.scale > 0.9 && b.time >= i * 80;
          seen[i].times.add(b.time);
        });
        if (seen.every((b) => b.low && b.high && b.times.size > 5)) clearInterval(timer), (window.__waveDone = true);
      }, 7);`);
    await s.until("return window.__waveDone === true", "every bar through its cycle", 60000);
    const samples = await s.run("return window.__waveSamples");
    assert.ok(samples.length > 20, `only ${samples.length} samples`);
    const seen = WAVE_DELAYS.map(() => ({ low: 1, high: 0, times: new Set() }));
    for (const row of samples) {
      // One timer moves all five bars to the same moment.
      assert.equal(new Set(row.map((b) => b.time)).size, 1, `bars at different times: ${JSON.stringify(row)}`);
      row.forEach((bar, i) => {
        const want = expectedBar(bar.time, WAVE_DELAYS[i]);
        const where = `bar ${i} at ${bar.time.toFixed(1)} ms: ${JSON.stringify(bar)}, want ${JSON.stringify(want)}`;
        assert.ok(Math.abs(bar.scale - want.scale) < 0.02, where);
        assert.ok(Math.abs(bar.opacity - want.opacity) < 0.02, where);
        assert.equal(bar.skew, 0, where);
        if (bar.time >= WAVE_DELAYS[i]) {
          seen[i].low = Math.min(seen[i].low, bar.scale);
          seen[i].high = Math.max(seen[i].high, bar.scale);
        }
        seen[i].times.add(bar.time);
      });
    }
    // Over a cycle every bar went from its low end to its full height; the
    // wave took many steps, not one.
    seen.forEach((bar, i) => {
      assert.ok(bar.low < 0.4 && bar.high > 0.9, `bar ${i} spanned only ${bar.low}..${bar.high}`);
      assert.ok(bar.times.size > 5, `bar ${i} took only ${bar.times.size} steps`);
    });
    await emit("capsule:phase", { phase: "idle" });
  });

  it("move nothing while the window is hidden", async () => {
    await open("overlay");
    await emit("capsule:phase", { phase: "recording" });
    await s.until(waveAt(100), "the wave");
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
    const hiddenAt = await s.run(waveTime);
    await pageWait(300);
    assert.equal(await s.run(waveTime), hiddenAt, "the wave moved in a hidden window");
    assert.deepEqual(await running(), []);
    await setVisibility("visible");
    await s.until(waveAt(hiddenAt + 100), "the wave again");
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

  // Every view but the capsule shares the window's error boundary chunk.
  const boundary = ["WindowBoundary.css", "WindowBoundary.js"];
  for (const [label, ready, own] of [
    ["overlay", ".capsule", []],
    ["toast", "#root", ["ToastWindow.css", "ToastWindow.js", ...boundary]],
    ["preview", "#root", ["Preview.css", "Preview.js", ...boundary]],
    ["update-dialog", ".floating-root", ["UpdateDialog.css", "UpdateDialog.js", ...boundary]],
    ["main", ".app-titlebar-drag", ["SettingsApp.css", "SettingsApp.js", ...boundary]],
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
