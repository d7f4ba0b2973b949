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

describe("capsule animations", () => {
  it("run nothing at rest and only the current phase's decoration otherwise", async () => {
    await open("overlay");
    await s.until(settled, "a capsule at rest");
    // The decorations exist at rest, paused.
    const rest = await animations();
    assert.equal(rest.filter((a) => a.kind === "CSSAnimation").length, 8);
    assert.deepEqual(await running(), []);

    await emit("capsule:phase", { phase: "recording" });
    await s.until("return document.getAnimations().some((a) => a.animationName === 'capsule-wave-bar' && a.playState === 'running')", "the wave");
    assert.deepEqual(await runningNames(), Array(5).fill("capsule-wave-bar"));

    // The same phase again carries on instead of starting over.
    const waveTime =
      "return Math.min(...document.getAnimations().filter((a) => a.animationName === 'capsule-wave-bar').map((a) => Number(a.currentTime)))";
    await s.until(`${waveTime.replace("return ", "return (")}) >= 300`, "the wave running a while");
    const before = await s.run(waveTime);
    await emit("capsule:phase", { phase: "recording" });
    await new Promise((r) => setTimeout(r, 50));
    const again = await s.run(waveTime);
    assert.ok(again >= before, `the wave restarted: ${before} ms, then ${again} ms`);

    await emit("capsule:phase", { phase: "processing" });
    await s.until("return document.getAnimations().some((a) => a.animationName === 'capsule-dot' && a.playState === 'running')", "the dots");
    assert.deepEqual(await runningNames(), Array(3).fill("capsule-dot"));

    await emit("capsule:phase", { phase: "idle" });
    await s.until(settled, "the capsule back at rest");
    await emit("capsule:phase", { phase: "something else" });
    await s.until(settled, "the rest look of an unknown phase");
  });

  it("move nothing while the window is hidden", async () => {
    await open("overlay");
    await emit("capsule:phase", { phase: "recording" });
    await s.until("return document.getAnimations().some((a) => a.animationName === 'capsule-wave-bar' && a.playState === 'running')", "the wave");
    // The engine reports a hidden window through the page's visibility.
    const setVisibility = (state) =>
      s.run(
        `Object.defineProperty(document, "visibilityState", { value: arguments[0], configurable: true });
         document.dispatchEvent(new Event("visibilitychange"));`,
        state,
      );
    await setVisibility("hidden");
    await s.until("return !document.getAnimations().some((a) => a instanceof CSSAnimation && a.playState === 'running')", "a paused wave");
    await setVisibility("visible");
    await s.until("return document.getAnimations().some((a) => a.animationName === 'capsule-wave-bar' && a.playState === 'running')", "the wave again");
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
      if (own.length) await s.until(`return performance.getEntriesByType("resource").some((e) => e.name.includes(${JSON.stringify(own[1].replace(".js", "-"))}))`, "its script");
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
