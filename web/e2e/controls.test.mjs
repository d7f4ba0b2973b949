// The settings window's controls in the engine the app ships: focus, the
// real size and place of controls, the styles every select shares.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { HOOK, KEY, newSession, servePage, startDriver } from "./driver.mjs";

const dist = process.env.QUORVEL_PAGE_DIST;
let page, driver, s;

const PROFILE = {
  id: "p1",
  name: "Default",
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
const LONG_MIC = "USB Audio Device with a very long name that does not fit into the cell of its row at all";
const ANSWERS = {
  cloud_mode_enabled: { value: false },
  dev_tools_enabled: { value: false },
  get_profiles: { value: { profiles: [PROFILE], active_profile_id: "p1" } },
  fetch_mode_catalog: { value: [] },
  get_settings: {
    value: {
      hotkey: "CmdOrCtrl+Shift+Space",
      push_to_talk_hotkey: "AltRight",
      cancel_hotkey: "Escape",
      polish_hotkey: "CmdOrCtrl+Shift+E",
      copy_instead_of_paste: false,
      noise_removal: false,
      dictation_sounds: true,
      input_device: "mic-1",
    },
  },
  get_input_device_label: { value: "System default" },
  list_audio_input_devices: { value: [{ id: "mic-1", name: LONG_MIC, is_default: true }] },
  history_list: {
    value: [{ id: "h1", timestamp_ms: Date.now(), profile_name: "Default", polished_text: "Hello there.", transcript_native: "hello there", status: "success", kind: "dictation" }],
  },
};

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

async function openSettings(width = 880, answers = ANSWERS) {
  await s.setWindowRect({ width, height: 640 });
  const query = new URLSearchParams({ label: "main", answers: JSON.stringify(answers) });
  await s.go(`${page.origin}/?${query}`);
  await s.until("return document.querySelector('.app-nav') && document.querySelector('.modes-editor input')", "the settings layout");
}

async function tab(name) {
  const index = { modes: 1, configuration: 2, history: 3 }[name];
  await s.click(await s.find(`.app-nav-item:nth-of-type(${index})`));
  await s.until(`return document.querySelector('.app-tab[data-tab=${name}]:not([hidden])')`, `the ${name} tab`);
}

describe("modes page", () => {
  it("gives a new profile's name field the focus", async () => {
    await openSettings();
    await s.click(await s.find(".modes-new"));
    await s.until("return [...document.querySelectorAll('.mode-menu-item')].find((e) => e.textContent.includes('Custom mode'))", "the mode menu");
    await s.run("[...document.querySelectorAll('.mode-menu-item')].find((e) => e.textContent.includes('Custom mode')).click()");
    await s.until("return document.activeElement === document.querySelector('.modes-editor input')", "the focus in the name field");
    assert.equal(await s.run("return document.activeElement.value"), "Custom");
  });
});

describe("configuration page", () => {
  it("keeps each check box a small box at the end of its cell", async () => {
    await openSettings();
    await tab("configuration");
    const boxes = await s.run(`return [...document.querySelectorAll('.settings-row-checkbox')].map((b) => {
      const r = b.getBoundingClientRect(), c = b.parentElement.getBoundingClientRect();
      const hit = document.elementFromPoint(c.left + 4, r.top + r.height / 2);
      return { w: r.width, h: r.height, endGap: Math.round(c.right - r.right), leftOfBoxIsBox: hit === b };
    })`);
    assert.equal(boxes.length, 3);
    for (const b of boxes) assert.deepEqual(b, { w: 16, h: 16, endGap: 0, leftOfBoxIsBox: false });
    // Unchecked ones are dark on the dark form, checked ones the accent.
    const looks = await s.run(`return [...document.querySelectorAll('.settings-row-checkbox')].map((b) =>
      [b.checked, getComputedStyle(b).backgroundColor])`);
    assert.deepEqual(looks, [
      [false, "rgba(0, 0, 0, 0.28)"],
      [false, "rgba(0, 0, 0, 0.28)"],
      [true, "rgb(255, 59, 48)"],
    ]);
  });

  it("after a failed load offers Retry and no Save, and Retry brings the stored values", async () => {
    await openSettings(880, { ...ANSWERS, get_settings: { error: "Failed to read config" } });
    await s.click(await s.find(".app-nav-item:nth-of-type(2)"));
    await s.until("return document.querySelector('.app-tab[data-tab=configuration]:not([hidden]) .load-pending--failed')", "the Retry");
    const shown = await s.run(`const tab = document.querySelector('.app-tab[data-tab=configuration]');
      return { notice: tab.querySelector('.save-notice')?.textContent, buttons: [...tab.querySelectorAll('button')].map((b) => b.textContent) }`);
    assert.deepEqual(shown, { notice: "Failed to read config", buttons: ["Retry"] });
    await s.run("window.__answers.get_settings = arguments[0]", ANSWERS.get_settings);
    await s.click(await s.find(".app-tab[data-tab=configuration] .load-pending button"));
    await s.until("return document.querySelector('.app-tab[data-tab=configuration] .settings-actions .btn-primary')?.textContent === 'Save'", "the form");
    assert.equal(await s.run("return document.querySelector('.app-tab[data-tab=configuration] .save-notice')"), null);
  });

  it("gives every select the page's own flat look, and a long microphone name an ellipsis", async () => {
    const look = () =>
      s.run(`return [...document.querySelectorAll('.app-tab:not([hidden]) select')].map((e) => {
        const c = getComputedStyle(e), r = e.getBoundingClientRect();
        return { name: e.getAttribute('aria-label') || e.id, appearance: c.webkitAppearance || c.appearance, height: r.height,
                 chevron: c.backgroundImage.includes('svg'), overflow: c.textOverflow, radius: c.borderRadius,
                 fitsCell: r.right <= e.parentElement.getBoundingClientRect().right + 0.5 };
      })`);
    const want = { appearance: "none", height: 34, chevron: true, overflow: "ellipsis", radius: "2px", fitsCell: true };
    const microphone = await look();
    assert.equal(microphone.length, 1);
    await tab("modes");
    const modes = await look();
    assert.equal(modes.length, 1);
    for (const { name, ...c } of [...microphone, ...modes]) assert.deepEqual(c, want, name);
    const trigger = await s.run("return document.querySelector('.app-tab:not([hidden]) .language-select-trigger').getBoundingClientRect().height");
    assert.equal(trigger, 34);
  });
});

describe("toggle tooltip", () => {
  it("names what the toggle does after the click", async () => {
    await openSettings();
    await s.click(await s.find(".app-nav-toggle"));
    await s.until("return document.querySelector('.app--nav-collapsed')", "the collapsed sidebar");
    const text = await s.until("return document.querySelector('[role=tooltip]')?.textContent", "the tooltip");
    assert.equal(text, "Expand sidebar");
  });
});

describe("history page", () => {
  for (const width of [520, 640]) {
    it(`keeps the search box one line tall and Clear all on one line at ${width} px`, async () => {
      await openSettings(width);
      await tab("history");
      await s.until("return document.querySelector('.history-search')", "the search box");
      const m = await s.run(`const search = document.querySelector('.history-search').getBoundingClientRect();
        const clear = [...document.querySelectorAll('.history-header-actions button')].find((b) => b.textContent === 'Clear all');
        const line = parseFloat(getComputedStyle(clear).lineHeight) || 17;
        return { search: Math.round(search.height), clearLines: Math.round(clear.getClientRects()[0].height / line) <= 2 && clear.scrollWidth <= clear.clientWidth }`);
      assert.ok(m.search <= 44, `search box ${m.search} px tall`);
      assert.equal(m.clearLines, true);
      // The settings window is never narrower than 720 px, so the picture of
      // the narrow layout comes from here, when a folder is named for it.
      if (width === 520 && process.env.QUORVEL_SCREENSHOT_DIR)
        writeFileSync(join(process.env.QUORVEL_SCREENSHOT_DIR, "settings-history-520.png"), await s.screenshot());
    });
  }
});

// Whether the focused control shows the page's ring (its own outline, or
// the border glow of fields) rather than the engine's.
const FOCUS_LOOK = `const e = document.activeElement;
  const wrap = e.closest('.history-search') ?? e;
  const c = getComputedStyle(e), w = getComputedStyle(wrap);
  const red = (v) => v.includes('255, 59, 48');
  return { what: (e.getAttribute('aria-label') || e.textContent || e.tagName).trim().slice(0, 40),
           ring: (c.outlineStyle !== 'none' && red(c.outlineColor)) || red(c.boxShadow) || red(w.boxShadow) }`;

describe("keyboard and screen readers", () => {
  it("names the profile field, and describes each recorder by its shortcut", async () => {
    await openSettings();
    assert.equal(await s.label(await s.find(".modes-editor input")), "Profile name");
    await tab("configuration");
    const recorder = await s.find(".app-tab:not([hidden]) .shortcut-recorder-target");
    assert.equal(await s.label(recorder), "Toggle recording shortcut");
    const description = await s.run(`const t = document.querySelector('.app-tab:not([hidden]) .shortcut-recorder-target');
      return document.getElementById(t.getAttribute('aria-describedby'))?.textContent`);
    assert.equal(description, "Ctrl + Shift + Space");
  });

  it("shows the page's focus ring on every control the keyboard reaches", async () => {
    await openSettings();
    await tab("configuration");
    await s.focusWindow();
    await s.run("document.querySelector('.app-nav-item').focus()");
    const seen = [];
    for (let i = 0; i < 16; i++) {
      await s.keys(KEY.Tab);
      seen.push(await s.run(FOCUS_LOOK));
    }
    const bare = seen.filter((x) => !x.ring).map((x) => x.what);
    assert.deepEqual(bare, []);
    await tab("history");
    await s.run("document.querySelector('.history-search input').focus()");
    const history = [await s.run(FOCUS_LOOK)];
    for (let i = 0; i < 4; i++) {
      await s.keys(KEY.Tab);
      history.push(await s.run(FOCUS_LOOK));
    }
    assert.deepEqual(history.filter((x) => !x.ring).map((x) => x.what), []);
    assert.ok(history.some((x) => x.what.includes("Hello there")), "a history card was reached");
  });

  it("keeps the focus inside a confirmation, closes it on Escape and gives the focus back", async () => {
    await openSettings();
    await tab("history");
    const clear = await s.find(".history-header-actions button:last-child");
    await s.click(clear);
    await s.until("return document.activeElement?.closest('.confirm-dialog')", "the focus in the dialog");
    const inside = [];
    for (let i = 0; i < 4; i++) {
      await s.keys(KEY.Tab);
      inside.push(await s.run("return Boolean(document.activeElement.closest('.confirm-dialog'))"));
    }
    assert.deepEqual(inside, [true, true, true, true]);
    await s.keys(KEY.Escape);
    await s.until("return !document.querySelector('.confirm-dialog')", "the dialog to close");
    assert.equal(await s.run("return document.activeElement.textContent"), "Clear all");
  });

  it("traps the focus in the History drawer and skips its backdrop", async () => {
    await openSettings();
    await tab("history");
    await s.click(await s.find(".history-card"));
    await s.until("return [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Info')", "the Info button");
    await s.run("[...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Info').focus()");
    await s.keys(KEY.Enter);
    await s.until("return document.activeElement?.closest('.history-drawer')", "the focus in the drawer");
    for (let i = 0; i < 3; i++) {
      await s.keys(KEY.Tab);
      assert.equal(await s.run("return Boolean(document.activeElement.closest('.history-drawer'))"), true);
    }
    assert.equal(await s.run("return document.querySelector('.history-drawer-backdrop').getAttribute('aria-hidden')"), "true");
    await s.keys(KEY.Escape);
    await s.until("return !document.querySelector('.history-drawer')", "the drawer to close");
    assert.equal(await s.run("return document.activeElement.getAttribute('aria-label')"), "Info");
  });

  it("marks the active item of the mode menu and of the language list", async () => {
    await openSettings();
    await s.click(await s.find(".modes-new"));
    await s.until("return document.querySelector('.mode-menu')", "the mode menu");
    const active = () =>
      s.run(`const m = document.activeElement; const id = m.getAttribute('aria-activedescendant');
        return id && document.getElementById(id)?.classList.contains('is-active') ? document.getElementById(id).textContent : null`);
    assert.match(await active(), /^Custom mode/);
    await s.keys(KEY.Escape);
    await s.click(await s.find(".app-tab:not([hidden]) .language-select-trigger"));
    await s.until("return document.activeElement?.classList.contains('language-select-search')", "the language search");
    const first = await active();
    assert.ok(first, "the search names the active language");
    await s.keys("\uE015");
    const next = await active();
    assert.ok(next && next !== first, "ArrowDown moves the active language");
    await s.keys(KEY.Escape);
  });
});
