// The shortcut recorder with real key events of the engine the app ships.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { HOOK, KEY, newSession, servePage, startDriver } from "./driver.mjs";

const dist = process.env.QUORVEL_PAGE_DIST;
let page, driver, s;

const SETTINGS = {
  hotkey: "CmdOrCtrl+Shift+Space",
  push_to_talk_hotkey: "AltRight",
  cancel_hotkey: "Escape",
  polish_hotkey: "CmdOrCtrl+Shift+E",
  copy_instead_of_paste: false,
  noise_removal: false,
  dictation_sounds: true,
  input_device: "",
};

before(async () => {
  assert.ok(dist, "QUORVEL_PAGE_DIST must name the built page (ctest sets it)");
  page = await servePage(dist);
  driver = await startDriver();
  s = await newSession(driver);
  const answers = {
    cloud_mode_enabled: { value: false },
    get_settings: { value: SETTINGS },
    get_input_device_label: { value: "System default" },
    list_audio_input_devices: { value: [] },
  };
  const query = new URLSearchParams({ label: "main", answers: JSON.stringify(answers) });
  await s.go(`${page.origin}/?${query}`);
  await s.until("return document.querySelector('.app-nav')", "the settings layout");
  await s.click(await s.find(".app-nav-item:nth-of-type(2)"));
  await s.until("return document.querySelectorAll('.shortcut-recorder').length === 4", "the recorders");
}, HOOK);

after(async () => {
  await s?.close().catch(() => {});
  driver?.stop();
  page?.server.closeAllConnections();
  page?.server.close();
}, HOOK);

// Row order: toggle, cancel, push-to-talk, polish.
async function record(row, steps) {
  const target = await s.find(`.settings-section:first-of-type .settings-row:nth-child(${row}) .shortcut-recorder-target`);
  await s.click(target);
  await s.until("return document.querySelector('.shortcut-recorder-target.is-listening')", "listening");
  await s.keySequence(steps);
  await s.releaseKeys();
}

const caps = (row) =>
  s.run(
    `const r = document.querySelectorAll('.settings-section:first-of-type .settings-row')[arguments[0] - 1];
     const t = r.querySelector('.shortcut-recorder-target');
     return { listening: t.classList.contains('is-listening'), caps: [...r.querySelectorAll('.shortcut-keycap')].map((k) => k.textContent),
              error: r.querySelector('.shortcut-recorder-error')?.textContent ?? null }`,
    row,
  );

describe("shortcut recorder", () => {
  it("takes a combination at the key-down", async () => {
    await record(1, [["down", KEY.Control], ["down", KEY.Shift], ["down", "k"], ["up", "k"], ["up", KEY.Shift], ["up", KEY.Control]]);
    assert.deepEqual(await caps(1), { listening: false, caps: ["Ctrl", "Shift", "K"], error: null });
  });

  it("takes a single key and a lone modifier for the toggle shortcut", async () => {
    await record(1, [["down", KEY.F5], ["up", KEY.F5]]);
    assert.deepEqual((await caps(1)).caps, ["F5"]);
    await record(1, [["down", KEY.RightAlt], ["up", KEY.RightAlt]]);
    assert.deepEqual((await caps(1)).caps, ["Right Alt"]);
  });

  it("records Escape as a key, not as a way out", async () => {
    await record(1, [["down", KEY.Escape], ["up", KEY.Escape]]);
    assert.deepEqual(await caps(1), { listening: false, caps: ["Esc"], error: null });
  });

  it("push-to-talk takes a modifier at its key-down", async () => {
    await record(3, [["down", KEY.Shift], ["down", "a"], ["up", "a"], ["up", KEY.Shift]]);
    assert.deepEqual((await caps(3)).caps, ["Left Shift"]);
  });

  it("polish asks for a modifier and keeps listening", async () => {
    await record(4, [["down", "e"], ["up", "e"]]);
    assert.deepEqual(await caps(4), {
      listening: true,
      caps: [],
      error: "Use a shortcut that includes a modifier key.",
    });
    await s.keySequence([["down", KEY.Shift], ["down", "e"], ["up", "e"], ["up", KEY.Shift]]);
    assert.deepEqual((await caps(4)).caps, ["Shift", "E"]);
  });

  it("stops listening without a value when the window loses focus", async () => {
    const before = (await caps(2)).caps;
    const target = await s.find(".settings-section:first-of-type .settings-row:nth-child(2) .shortcut-recorder-target");
    await s.click(target);
    await s.run("window.dispatchEvent(new Event('blur'))");
    assert.deepEqual(await caps(2), { listening: false, caps: before, error: null });
  });
});
