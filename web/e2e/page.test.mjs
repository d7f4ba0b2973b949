// The built page in the engine the app ships, for what a DOM emulation
// cannot show: real layout and style sheets, lazily loaded bundles, focus
// and keyboard.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { HOOK, KEY, newSession, servePage, startDriver } from "./driver.mjs";

const dist = process.env.QUORVEL_PAGE_DIST;
let page, driver, s;

before(async () => {
  assert.ok(dist, "QUORVEL_PAGE_DIST must name the built page (ctest sets it)");
  page = await servePage(dist);
  driver = await startDriver();
  s = await newSession(driver);
}, HOOK);

after(async () => {
  await s?.close().catch(() => {});
  driver?.stop();
  page?.server.closeAllConnections();
  page?.server.close();
}, HOOK);

async function open(label, answers = {}) {
  if (label === "main") await s.setWindowRect({ width: 880, height: 640 });
  const query = new URLSearchParams({ label, answers: JSON.stringify(answers) });
  await s.go(`${page.origin}/?${query}`);
  await s.until("return document.readyState !== 'loading' && window.__quorvelDispatch !== undefined", "the page script");
}

// The preview's listener exists once its lazily loaded bundle asked for the state.
async function openPreview() {
  await open("preview");
  await s.until("return window.__calls.some((c) => c.command === 'preview_get_state')", "the preview bundle");
}

const emit = (event, payload) => s.run("window.__quorvelDispatch({ event: arguments[0], payload: arguments[1] })", event, payload);
const calls = () => s.run("return window.__calls.map((c) => c.command)");
const style = (css, prop) =>
  s.run("const e = document.querySelector(arguments[0]); return e ? getComputedStyle(e)[arguments[1]] : null", css, prop);

describe("capsule window", () => {
  it("rests as a 40 × 6 pill at the bottom centre over a transparent document", async () => {
    await open("overlay");
    await s.until("return document.querySelector('.capsule')", "the capsule");
    const r = await s.run(`const p = document.querySelector('.capsule').getBoundingClientRect();
      return { w: p.width, h: p.height, bottom: innerHeight - p.bottom, centre: Math.round(p.left + p.width / 2 - innerWidth / 2) }`);
    assert.deepEqual(r, { w: 40, h: 6, bottom: 0, centre: 0 });
    assert.equal(await style("body", "backgroundColor"), "rgba(0, 0, 0, 0)");
    assert.equal(await style("html", "backgroundColor"), "rgba(0, 0, 0, 0)");
  });

  it("grows into the wave while recording and switches to the dots while processing", async () => {
    await emit("capsule:phase", { phase: "recording" });
    await s.until("const p = document.querySelector('.capsule').getBoundingClientRect(); return p.width === 60 && p.height === 16", "the wide pill");
    await s.until("return getComputedStyle(document.querySelector('.capsule-wave')).opacity === '1'", "the wave");
    await emit("capsule:phase", { phase: "processing" });
    await s.until("return getComputedStyle(document.querySelector('.capsule-dots')).opacity === '1'", "the dots");
    assert.equal(await style(".capsule-wave", "opacity"), "0");
    await emit("capsule:phase", { phase: "idle" });
    await s.until("return document.querySelector('.capsule').getBoundingClientRect().width === 40", "the rest pill");
  });
});

describe("toast window", () => {
  it("is see-through while it has no message", async () => {
    await open("toast");
    await s.until("return window.__calls.some((c) => c.command === 'toast_take_pending')", "the toast bundle");
    await s.until("return [...document.styleSheets].some((x) => x.href && x.href.includes('ToastWindow'))", "the toast's style sheet");
    assert.equal(await s.run("return getComputedStyle(document.documentElement).backgroundColor"), "rgba(0, 0, 0, 0)");
  });


  it("shows nothing before its own bundle, then the styled pill", async () => {
    await open("toast", { toast_take_pending: { value: "No voice found in recording" } });
    await s.until("return document.querySelector('.toast-pill')", "the toast");
    assert.equal(await style(".toast-pill", "fontSize"), "14px");
    assert.equal(await style(".toast-pill", "paddingLeft"), "22px");
    assert.equal(await style(".toast-pill", "backgroundColor"), "rgba(20, 19, 19, 0.95)");
    assert.equal(await style("body", "backgroundColor"), "rgba(0, 0, 0, 0)");
    assert.equal(await s.run("return getComputedStyle(document.documentElement).backgroundColor"), "rgba(0, 0, 0, 0)");
    const sheets = await s.run("return [...document.styleSheets].filter((x) => x.href && x.href.includes('ToastWindow')).length");
    assert.equal(sheets, 1);
  });
});

describe("preview window", () => {
  it("draws on a transparent document", async () => {
    await openPreview();
    await emit("preview:state", { state: "error", error: "No connection.", error_actions: "retry_cancel" });
    await s.until("return document.querySelector('.preview-error')", "the chip");
    const backgrounds = await s.run(
      "return [document.documentElement, document.body, document.getElementById('root')].map((e) => getComputedStyle(e).backgroundColor)",
    );
    assert.deepEqual(backgrounds, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
  });


  it("focuses Retry; one Enter sends one retry and Escape a cancel", async () => {
    await openPreview();
    await emit("preview:state", { state: "error", error: "No connection. Check your network and try again.", error_actions: "retry_cancel" });
    await s.until("return document.activeElement && document.activeElement.textContent === 'Retry'", "the focused Retry");
    await s.keys(KEY.Enter);
    await s.until("return window.__calls.some((c) => c.command === 'preview_retry')", "the retry");
    await s.keys(KEY.Escape);
    await s.until("return window.__calls.some((c) => c.command === 'preview_cancel')", "the cancel");
    assert.deepEqual(await calls(), ["preview_get_state", "preview_retry", "preview_cancel"]);
  });

  it("cuts a long error after two lines and keeps the buttons whole", async () => {
    await s.setWindowRect({ width: 560, height: 72 });
    const long = "The recognition service could not be reached. ".repeat(8);
    await emit("preview:state", { state: "error", error: long, error_actions: "retry_cancel" });
    await s.until("return document.querySelector('.preview-error')", "the chip");
    const m = await s.run(`const e = document.querySelector('.preview-error');
      const line = parseFloat(getComputedStyle(e).lineHeight);
      const b = document.querySelector('.preview-actions').getBoundingClientRect();
      return { cut: e.scrollHeight > e.clientHeight, lines: Math.round(e.clientHeight / line), buttonsInside: b.right <= innerWidth }`);
    assert.deepEqual(m, { cut: true, lines: 2, buttonsInside: true });
  });

  it("OK chip: Enter cancels, never retries", async () => {
    await openPreview();
    await emit("preview:state", { state: "error", error: "Microphone access is off.", error_actions: "ok" });
    await s.until("return document.activeElement && document.activeElement.textContent === 'OK'", "the focused OK");
    await s.keys(KEY.Enter);
    await s.until("return window.__calls.some((c) => c.command === 'preview_cancel')", "the cancel");
    assert.ok(!(await calls()).includes("preview_retry"));
  });
});

describe("windows keep a way out", () => {
  const state = (phase, extra = {}) => ({
    phase,
    title: "T".repeat(2000),
    detail: "D".repeat(2000),
    version: "9.9.9",
    currentVersion: "1.0.0",
    notes: "",
    progress: -1,
    autoInstall: false,
    showOk: true,
    ...extra,
  });
  // Every button lies inside the viewport, and no text runs past its right edge.
  const buttonsInView = () =>
    s.run(`const all = [...document.querySelectorAll('button')];
      return { count: all.length, inside: all.every((b) => { const r = b.getBoundingClientRect();
        return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; }),
        wide: document.documentElement.scrollWidth > innerWidth }`);

  for (const [phase, width, height, buttons] of [
    ["error", 460, 186, 1],
    ["available", 540, 468, 4],
  ])
    it(`the update dialog wraps a 2,000-character unbroken title in phase ${phase} and keeps its buttons in view`, async () => {
      await s.setWindowRect({ width, height });
      await open("update-dialog", { update_dialog_state: { value: state(phase) } });
      await s.until("return document.querySelector('.upd-title')", "the dialog");
      assert.deepEqual(await buttonsInView(), { count: buttons, inside: true, wide: false });
    });

  it("the update dialog in a phase it does not know shows the fault and a Close", async () => {
    await s.setWindowRect({ width: 460, height: 158 });
    await open("update-dialog", { update_dialog_state: { value: state("paused", { showOk: false }) } });
    await s.until("return document.querySelector('.window-fault')", "the fault");
    assert.deepEqual(await buttonsInView(), { count: 1, inside: true, wide: false });
  });

  it("the preview with a state it cannot read shows the fault and a Close inside its chip", async () => {
    await s.setWindowRect({ width: 560, height: 72 });
    await open("preview", { preview_get_state: { value: { state: 42 } } });
    await s.until("return document.querySelector('.window-fault')", "the fault");
    assert.deepEqual(await buttonsInView(), { count: 1, inside: true, wide: false });
    await s.click(await s.find(".window-fault__action"));
    await s.until("return window.__calls.some((c) => c.command === 'preview_cancel')", "the cancel");
  });
});

describe("settings window", () => {
  it("shows the gate on the dark page, forbids selection outside fields and opens no context menu", async () => {
    await open("main", {
      cloud_mode_enabled: { value: true },
      auth_try_restore: { error: "No saved session." },
      auth_get_session: { value: { logged_in: false, email: null, user_id: null, cloud_mode: true } },
      auth_get_config: { value: { supabase_url: "", supabase_anon_key: "", site_url: "" } },
    });
    await s.until("return document.querySelector('.app--login .account-login-card')", "the sign-in gate");
    assert.equal(await style("body", "backgroundColor"), "rgb(28, 26, 26)");
    assert.equal(await style("body", "webkitUserSelect"), "none");
    const prevented = await s.run(`const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e); return e.defaultPrevented`);
    assert.equal(prevented, true);
    assert.equal(await style(".app-titlebar-drag", "height"), "30px");
  });
});

describe("sign-in gate", () => {
  it("types, submits, shows the error line, then the signed-in layout once the core answers", async () => {
    const signedOut = { logged_in: false, email: null, user_id: null, cloud_mode: true };
    await open("main", {
      cloud_mode_enabled: { value: true },
      auth_try_restore: { error: "No saved session." },
      auth_get_session: { value: signedOut },
      auth_get_config: { value: { supabase_url: "", supabase_anon_key: "", site_url: "" } },
      auth_sign_in_password: { error: "Invalid login credentials" },
    });
    await s.until("return document.querySelector('.app--login form')", "the sign-in form");
    await s.type(await s.find("input[type=email]"), "jane@example.com");
    await s.type(await s.find("input[autocomplete=current-password]"), "correct horse");
    await s.click(await s.find("button[type=submit]"));
    const error = await s.until(
      "return document.querySelector('.save-notice--error')?.textContent",
      "the error line",
    );
    assert.equal(error, "Incorrect email or password.");
    const focused = await s.until(
      "const e = document.activeElement; return e?.classList.contains('save-notice--error') && e.getAttribute('role')",
      "the focus on the error line",
      3000,
    );
    assert.equal(focused, "alert");
    assert.equal(await s.label(await s.find("input[autocomplete=current-password]")), "Password");
    const sent = await s.run("return window.__calls.filter((c) => c.command === 'auth_sign_in_password').map((c) => c.args)");
    assert.deepEqual(sent, [{ email: "jane@example.com", password: "correct horse" }]);

    const signedIn = { logged_in: true, email: "jane@example.com", user_id: "u-1", cloud_mode: true };
    await s.run(
      "window.__answers.auth_sign_in_password = { value: arguments[0] }; window.__answers.auth_try_restore = { value: arguments[0] };",
      signedIn,
    );
    await s.click(await s.find("button[type=submit]"));
    await s.until("return document.querySelector('.app-nav')", "the signed-in layout");
    assert.equal(await s.run("return document.querySelector('.app-nav-avatar').textContent"), "JA");
    assert.equal(await s.run("return localStorage.length + sessionStorage.length"), 0);
  });
});
