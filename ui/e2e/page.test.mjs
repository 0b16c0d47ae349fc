// The built page in headless Chromium: first paint, theme, language and the fake native side.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, rootState, serve, settled, shot } from "./harness.mjs";
import { records } from "./fake-shell.mjs";

let server, browser;
before(async () => {
  server = await serve();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const DARK = "rgb(10, 10, 10)";
const LIGHT = "rgb(255, 255, 255)";
// NUVRA_UI_SHOTS=DIR keeps screenshots there to look at (after the colour transitions have run).
async function mounted(page) {
  await page.getByTestId("wordmark").waitFor();
}

// Theme, language, version and the env hint are in the settings dialog; opens it at `section`.
async function settings(page, section = "general") {
  await page.getByTestId("nav-settings").click();
  await page.getByTestId("settings-dialog").waitFor();
  await page.getByTestId(`settings-section-${section}`).click();
}

async function noRefusals(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
}

function collectErrors(page) {
  const errors = [];
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

// One table for both places: the first-paint script alone (the interface code is held back), and the
// page after the theme state and the language set-up have run.
const firstPaint = [
  { name: "light and en", storage: { "nuvra.theme": "light", "nuvra.lang": "en" }, scheme: "dark",
    want: { dark: false, background: LIGHT, colorScheme: "light", lang: "en", dir: "ltr" } },
  { name: "dark and fa", storage: { "nuvra.theme": "dark", "nuvra.lang": "fa" }, scheme: "light",
    want: { dark: true, background: DARK, colorScheme: "dark", lang: "fa", dir: "rtl" } },
  { name: "system on a dark desktop", storage: { "nuvra.theme": "system" }, scheme: "dark",
    want: { dark: true, background: DARK, colorScheme: "dark", lang: "fa", dir: "rtl" } },
  { name: "system on a light desktop", storage: { "nuvra.theme": "system", "nuvra.lang": "en" }, scheme: "light",
    want: { dark: false, background: LIGHT, colorScheme: "light", lang: "en", dir: "ltr" } },
  { name: "nothing stored", storage: {}, scheme: "light",
    want: { dark: true, background: DARK, colorScheme: "dark", lang: "fa", dir: "rtl" } },
  { name: "unknown values", storage: { "nuvra.theme": "bogus", "nuvra.lang": "de" }, scheme: "light",
    want: { dark: true, background: DARK, colorScheme: "dark", lang: "fa", dir: "rtl" } },
  { name: "storage that throws", blockedStorage: true, scheme: "light",
    want: { dark: true, background: DARK, colorScheme: "dark", lang: "fa", dir: "rtl" } },
];

describe("first paint", () => {
  for (const c of firstPaint) {
    test(`${c.name}: before the interface code runs and after it`, async () => {
      const { context, page } = await openPage(browser, server.url, {
        storage: c.storage, blockedStorage: c.blockedStorage, colorScheme: c.scheme, answers: records,
      });
      const errors = collectErrors(page);
      await page.route("**/assets/*.js", (r) => r.abort());
      await page.goto(server.url, { waitUntil: "load" });
      assert.deepEqual(await rootState(page), c.want, "first paint");
      assert.equal(await page.locator("#root").innerHTML(), "");

      await page.unroute("**/assets/*.js");
      await page.reload();
      await mounted(page);
      assert.deepEqual(await rootState(page), c.want, "after mount");
      if (c.storage && !c.blockedStorage) {
        const stored = await page.evaluate(() => localStorage.getItem("nuvra.theme"));
        const choice = ["light", "dark", "system"].includes(c.storage["nuvra.theme"]) ? c.storage["nuvra.theme"] : "dark";
        assert.equal(stored, choice);
      }
      await noRefusals(page, errors.filter((e) => !e.includes("ERR_FAILED")));
      await context.close();
    });
  }
});

describe("theme", () => {
  test("system follows the desktop without a reload and stops once dark is chosen", async () => {
    const { context, page } = await openPage(browser, server.url, { storage: { "nuvra.theme": "system" }, answers: records });
    await page.goto(server.url);
    await mounted(page);
    assert.equal((await rootState(page)).dark, true);
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    assert.equal((await rootState(page)).background, LIGHT);
    await settings(page);
    await page.getByTestId("settings-theme-dark").click();
    assert.equal((await rootState(page)).dark, true);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.emulateMedia({ colorScheme: "light" });
    await settled(page);
    assert.equal((await rootState(page)).dark, true);
    assert.equal(await page.evaluate(() => localStorage.getItem("nuvra.theme")), "dark");
    await context.close();
  });

  test("the theme button steps dark, light, system, dark and stores each step", async () => {
    const { context, page } = await openPage(browser, server.url, { storage: { "nuvra.lang": "en" }, answers: records, colorScheme: "light" });
    await page.goto(server.url);
    await mounted(page);
    const button = page.getByTestId("theme-button");
    const seen = [];
    for (let i = 0; i < 4; i++) {
      seen.push([await button.getAttribute("aria-label"), await page.evaluate(() => localStorage.getItem("nuvra.theme")), (await rootState(page)).dark]);
      await button.click();
    }
    assert.deepEqual(seen, [
      ["Theme: dark", "dark", true],
      ["Theme: light", "light", false],
      ["Theme: system", "system", false],
      ["Theme: dark", "dark", true],
    ]);
    await page.reload();
    await mounted(page);
    assert.equal(await button.getAttribute("aria-label"), "Theme: light");
    await context.close();
  });
});

describe("language", () => {
  test("a switch redraws at once, flips the direction and survives a reload", async () => {
    const { context, page } = await openPage(browser, server.url, { storage: {}, answers: records });
    const errors = collectErrors(page);
    await page.goto(server.url);
    await mounted(page);
    await shot(page, "fa-dark");
    assert.deepEqual([(await rootState(page)).lang, (await rootState(page)).dir], ["fa", "rtl"]);
    assert.equal(await page.getByTestId("page-label").textContent(), "خانه");
    // Right to left: the sidebar sits at the start edge, which is the right; the title bar stays
    // left to right, so the wordmark keeps the left.
    const box = await page.getByTestId("sidebar").boundingBox();
    assert.ok(box.x > 1100 / 2, `sidebar at x=${box.x}`);
    assert.ok((await page.getByTestId("wordmark").boundingBox()).x < 100);

    await settings(page);
    await page.getByTestId("settings-lang-en").click();
    assert.deepEqual([(await rootState(page)).lang, (await rootState(page)).dir], ["en", "ltr"]);
    assert.equal(await page.getByTestId("page-label").textContent(), "Home");
    assert.ok((await page.getByTestId("sidebar").boundingBox()).x < 100);
    assert.equal(await page.evaluate(() => localStorage.getItem("nuvra.lang")), "en");

    await page.reload();
    await mounted(page);
    assert.equal(await page.getByTestId("page-label").textContent(), "Home");
    assert.equal((await rootState(page)).dir, "ltr");
    await settings(page);
    await page.getByTestId("settings-theme-light").click();
    await page.keyboard.press("Escape");
    await shot(page, "en-light");
    await noRefusals(page, errors);
    await context.close();
  });

  for (const lang of ["en", "fa"]) {
    test(`${lang}: values are text, not markup; the env hint shows # as code`, async () => {
      const { context, page } = await openPage(browser, server.url, {
        storage: { "nuvra.lang": lang }, answers: { ...records, app_version: "<b>x</b>" },
      });
      await page.goto(server.url);
      await mounted(page);
      await settings(page, "about");
      const version = page.getByTestId("settings-version");
      await version.filter({ hasText: "<b>x</b>" }).waitFor();
      assert.equal(await version.locator("b").count(), 0);
      await page.getByTestId("settings-section-game").click();
      const code = page.getByTestId("settings-dialog").locator("code");
      assert.equal(await code.count(), 1);
      assert.equal(await code.textContent(), "#");
      assert.equal(await code.evaluate((e) => getComputedStyle(e).fontFamily.includes("monospace")), true);
      await context.close();
    });
  }
});

describe("native side", () => {
  test("an answer that comes late is drawn when it comes; the call log holds the command", async () => {
    const { context, page } = await openPage(browser, server.url, {
      storage: { "nuvra.lang": "en" }, answers: records, deferred: ["app_version"],
    });
    await page.goto(server.url);
    await mounted(page);
    await settings(page, "about");
    const version = page.getByTestId("settings-version");
    assert.equal(await version.textContent(), "—");
    const calls = await page.evaluate(() => window.__fake.calls.map((c) => [c.name, c.args]));
    assert.ok(calls.some(([n, a]) => n === "app_version" && JSON.stringify(a) === "{}"), JSON.stringify(calls));
    // StrictMode mounts twice: answer the later call first, then the earlier one.
    const ids = await page.evaluate(() => window.__fake.pending());
    for (const id of [...ids].reverse()) await page.evaluate((id) => window.__fake.resolve(id, "0.4.4"), id);
    await version.filter({ hasText: "0.4.4" }).waitFor();
    await context.close();
  });
});
