// The frame's layout where a user got stuck: the launch bar under the error banner, a failed
// Install & play on an instance page, the error page's window buttons, the sidebar's tooltip and
// focus ring, the scroll buttons of the home rows, the content table's version column and pictures
// that fail to load.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, shot, testPages } from "./harness.mjs";
import { records } from "./fake-shell.mjs";

let app, pages, browser;
before(async () => {
  app = await serve();
  pages = await serve(testPages);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  app?.close();
  pages?.close();
});

const server = (id, extra = {}) => ({
  id, slug: `s${id}`, name: `Server ${id}`, shortDescription: "Islands in the sky", description: "", iconUrl: null, bannerUrl: null,
  address: `play${id}.nuvra.example:25565`, gameVersion: "1.21.1", loader: "paper", accentColor: null,
  status: { online: true, players: { online: 12, max: 100, list: [] }, version: "1.21.1", motd: "Welcome", checkedAt: "t" },
  ...extra,
});
const partner = (id, extra = {}) => ({
  id, slug: `p${id}`, name: `Partner ${id}`, kind: "streamer", tagline: null, avatarUrl: null, coverUrl: null,
  primaryUrl: `https://p${id}.example`, links: [], accentColor: null, live: null, ...extra,
});

async function frame({ lang = "en", theme = "dark", size = { width: 1100, height: 760 }, extra = {}, inShell = false } = {}) {
  const { context, page } = await openPage(browser, app.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme },
    answers: { ...records, list_versions: [], list_java: [], is_installed: true, ...extra },
  });
  if (inShell) await page.addInitScript(() => (window.webkit = { messageHandlers: { nuvra: {} } }));
  await page.setViewportSize(size);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(app.url);
  await page.getByTestId("wordmark").waitFor();
  return { context, page, errors };
}

const inView = (page, testId) =>
  page.getByTestId(testId).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
  });

describe("launch bar", () => {
  for (const size of [{ width: 1100, height: 760 }, { width: 900, height: 640 }]) {
    for (const lang of ["fa", "en"]) {
      test(`after a failed version list, Play stays in the window (${size.width}×${size.height}, ${lang})`, async () => {
        const long = "version manifest: 503 Service Unavailable\n" + "a further line of the failure\n".repeat(12);
        const { context, page } = await frame({ lang, size, extra: { list_versions: { error: long } } });
        await page.getByTestId("error-banner").waitFor();
        await page.getByTestId("home-play").filter({ hasText: /\S/ }).waitFor();
        assert.equal(await inView(page, "home-play"), true, "Play is inside the window");
        assert.equal(await inView(page, "home-instance"), true, "the instance choice is inside the window");
        // One scrolling part: the page's upper part, not the main area around banner and page.
        const mainScrolls = await page.getByTestId("main").evaluate((m) => m.scrollHeight > m.clientHeight + 1);
        assert.equal(mainScrolls, false, "the main area does not scroll as a whole");
        await shot(page, `launch-bar-${size.width}-${lang}`);
        await context.close();
      });
    }
  }
});

test("Install & play that fails on an instance page shows its error there; the banner keeps it for later", async () => {
  const failure = "Failed to download https://piston-data.mojang.com/x.jar: 404 Not Found";
  const { context, page, errors } = await frame({ extra: { is_installed: false, install: { error: failure } } });
  await page.getByTestId("nav-instances").click();
  await page.getByTestId("instance-card").first().click();
  await page.getByTestId("instance-page").waitFor();
  assert.equal(await page.getByTestId("instance-error").count(), 0, "nothing before a press");
  await page.getByTestId("instance-page-play").click();
  const shown = page.getByTestId("instance-error");
  await shown.waitFor();
  assert.equal(await shown.innerText(), failure);
  await shot(page, "instance-install-failed");
  // Back on a page with the banner, the same message stands there until a flow clears it.
  await page.getByTestId("instance-back").click();
  assert.equal(await page.getByTestId("error-banner").innerText(), failure);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the error page keeps the window buttons: Close closes the window", async () => {
  const { context, page } = await openPage(browser, pages.url, { storage: { "nuvra.lang": "fa", "nuvra.theme": "dark" }, answers: records });
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { nuvra: {} } };
    window.__fixture = { screen: "Broken" };
  });
  page.on("pageerror", () => {});
  await page.goto(pages.url + "harness.html");
  const errorPage = page.getByTestId("error-page");
  await errorPage.waitFor();
  await errorPage.getByRole("button", { name: "Close" }).click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "plugin:window|close"));
  assert.equal(await errorPage.getByRole("button", { name: "Minimise" }).count(), 1);
  await shot(page, "error-page");
  await context.close();
});

describe("sidebar", () => {
  test("the theme button's tooltip reads the new choice right after a click", async () => {
    const { context, page } = await frame({ theme: "dark" });
    const button = page.getByTestId("theme-button");
    await button.hover();
    const tip = page.getByTestId("sidebar-tip");
    assert.equal(await tip.innerText(), "Theme: dark");
    await button.click();
    assert.equal(await tip.innerText(), "Theme: light");
    await button.click();
    assert.equal(await tip.innerText(), "Theme: system");
    await context.close();
  });

  test("keyboard focus on a sidebar button shows the ring, not the web view's outline", async () => {
    const { context, page } = await frame();
    await page.locator("body").click({ position: { x: 600, y: 300 } });
    let focused = null;
    for (let i = 0; i < 10 && focused !== "nav-home"; i++) {
      await page.keyboard.press("Tab");
      focused = await page.evaluate(() => document.activeElement?.getAttribute("data-testid"));
    }
    assert.equal(focused, "nav-home");
    const look = await page.getByTestId("nav-home").evaluate((b) => {
      const s = getComputedStyle(b);
      const probe = document.body.appendChild(document.createElement("span"));
      probe.style.color = "var(--ring)";
      const ring = getComputedStyle(probe).color;
      probe.remove();
      return { outline: s.outlineStyle, shadow: s.boxShadow, border: s.borderTopColor, ring };
    });
    assert.equal(look.outline, "none");
    assert.notEqual(look.shadow, "none", "a ring");
    assert.equal(look.border, look.ring, "the ring colour as its border");
    await context.close();
  });
});

describe("home rows", () => {
  for (const lang of ["fa", "en"]) {
    test(`the scroll buttons stand at the far end of their row (${lang})`, async () => {
      const { context, page } = await frame({ lang, extra: { launcher_public_servers: [server(1), server(2)], launcher_partners: [partner(1), partner(2)] } });
      for (const strip of ["public-strip", "partners-strip"]) {
        const at = await page.getByTestId(strip).evaluate((s) => {
          const head = s.firstElementChild.getBoundingClientRect();
          const buttons = s.querySelector("[data-testid=scroll-buttons]").getBoundingClientRect();
          return { left: buttons.left - head.left, right: head.right - buttons.right };
        });
        // The far end: the left in Persian, the right in English.
        assert.ok((lang === "fa" ? at.left : at.right) < 1, `${strip}: ${JSON.stringify(at)}`);
      }
      await context.close();
    });
  }

  test("pictures that fail to load show the glyph of a picture without an address", async () => {
    const broken = `${app.url}missing/picture.png`;
    const { context, page } = await frame({
      extra: {
        launcher_public_servers: [server(1, { iconUrl: broken, bannerUrl: broken })],
        launcher_partners: [partner(1, { avatarUrl: broken })],
      },
    });
    await page.getByTestId("public-card").waitFor();
    await page.getByTestId("partner").waitFor();
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=public-card] img, [data-testid=partner] img").length === 0);
    assert.equal(await page.getByTestId("public-card").locator("svg").count() >= 1, true, "the gamepad glyph");
    assert.equal(await page.getByTestId("partner").locator("svg").count(), 1, "the person glyph");
    await context.close();
  });
});
