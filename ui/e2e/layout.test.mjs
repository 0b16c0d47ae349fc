// The frame's layout where a user got stuck: the launch bar under the error banner, a failed
// Install & play on an instance page, the error page's window buttons, the sidebar's tooltip and
// focus ring, the scroll buttons of the home rows, the content table's version column and pictures
// that fail to load.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, settled, shot, still, testPages } from "./harness.mjs";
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

async function frame({ lang = "en", theme = "dark", size = { width: 1100, height: 760 }, extra = {}, inShell = false, browser: within = browser } = {}) {
  const { context, page } = await openPage(within, app.url, {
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

  test("a tooltip goes when the pointer leaves after a click, also across views, and comes back for keyboard focus", async () => {
    const { context, page } = await frame({ theme: "dark" });
    const tips = page.getByTestId("sidebar-tip");
    const away = { x: 700, y: 300 };
    await page.getByTestId("theme-button").click();
    assert.equal(await tips.count(), 1, "shown while the pointer is on it");
    await page.mouse.move(away.x, away.y);
    await tips.waitFor({ state: "detached" });
    await page.getByTestId("nav-instances").click();
    await page.getByTestId("instances-page").waitFor();
    await page.mouse.move(away.x, away.y);
    await tips.waitFor({ state: "detached" });
    await page.getByTestId("nav-home").click();
    await page.getByTestId("home-play").waitFor();
    await page.mouse.move(away.x, away.y);
    await tips.waitFor({ state: "detached" });
    assert.equal(await tips.count(), 0, "no tip stays after the pointer has gone");
    // Keyboard focus shows the tip of the focused button; a press elsewhere moves on.
    await page.getByTestId("nav-home").focus();
    await page.keyboard.press("Tab");
    await tips.filter({ hasText: "Instances" }).waitFor();
    await page.mouse.click(away.x, away.y);
    await tips.waitFor({ state: "detached" });
    await context.close();
  });

  test("after a click on the theme button the tip goes once the pointer is over something else, with no leave reported", async () => {
    const { context, page } = await frame({ theme: "light" });
    const tips = page.getByTestId("sidebar-tip");
    await page.getByTestId("theme-button").click();
    await tips.filter({ hasText: "Theme: system" }).waitFor();
    // The web view reports the pointer arriving over the page after the icon under it was swapped,
    // without a leave for the button: only the arrival is sent here.
    await page.getByTestId("main").evaluate((main) => {
      main.dispatchEvent(new PointerEvent("pointerover", { bubbles: true, pointerType: "mouse" }));
      main.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
    });
    await tips.waitFor({ state: "detached" });
    await context.close();
  });

  for (const how of ["pointer", "keyboard"]) {
    test(`no sidebar tooltip is drawn above a dialog's shade (${how})`, async () => {
      const { context, page } = await frame({ theme: "light" });
      const settings = page.getByTestId("nav-settings");
      if (how === "pointer") await settings.click();
      else {
        await page.getByTestId("nav-website").focus();
        await page.keyboard.press("Tab");
        await page.getByTestId("sidebar-tip").filter({ hasText: "Settings" }).waitFor();
        await page.keyboard.press("Enter");
      }
      await page.getByTestId("settings-dialog").waitFor();
      await still(page);
      const onTop = await page.evaluate(() =>
        [...document.querySelectorAll("[data-testid=sidebar-tip]")].filter((tip) => {
          // Hit-tested like a box that takes the pointer, to find what is drawn on top at its middle.
          tip.style.pointerEvents = "auto";
          const r = tip.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          tip.style.pointerEvents = "";
          return hit && tip.contains(hit);
        }).length,
      );
      assert.equal(onTop, 0, "the shade covers every tip");
      await context.close();
    });
  }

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

describe("keyboard focus", () => {
  // What the focused element shows: the web view's outline, or the ring colour (its own shadow, an
  // inset ring drawn above its content, or the page's outline), and whether a container cuts it off.
  const focusLook = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      // The halo's and the ring's colours, as the page computes the tokens.
      const probe = document.body.appendChild(document.createElement("span"));
      probe.style.boxShadow = "0 0 0 3px var(--focus-halo)";
      probe.style.outlineColor = "var(--ring)";
      const halo = getComputedStyle(probe).boxShadow.replace(/\).*$/, ")");
      const ring = getComputedStyle(probe).outlineColor;
      probe.remove();
      const own = getComputedStyle(el);
      const after = getComputedStyle(el, "::after");
      const shows = (s) => s.boxShadow.includes(halo);
      const ownRing = shows(own);
      const innerRing = !ownRing && shows(after) && after.content !== "none";
      // A control without a ring of its own takes the page's outline in the ring colour, never the
      // web view's own ("auto") outline.
      const outlined = own.outlineStyle === "solid" && own.outlineColor === ring && parseFloat(own.outlineWidth) > 0;
      const outline = own.outlineStyle === "auto" || (own.outlineStyle !== "none" && parseFloat(own.outlineWidth) > 0 && !outlined);
      const r = el.getBoundingClientRect();
      const room = innerRing || (ownRing && /inset/.test(own.boxShadow)) ? 0
        : ownRing ? 3 : Math.max(0, parseFloat(own.outlineWidth) + parseFloat(own.outlineOffset));
      const area = { left: r.left - room, right: r.right + room, top: r.top - room, bottom: r.bottom + room };
      // Every container that clips, and last the window itself: a ring past its edge is cut too.
      const clips = [];
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === "visible" && s.overflowY === "visible") continue;
        const b = a.getBoundingClientRect();
        clips.push([`${a.tagName.toLowerCase()}.${[...a.classList].slice(0, 4).join(".")}`,
          { left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight }]);
      }
      clips.push(["the window", { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight }]);
      let clippedBy = null;
      for (const [what, box] of clips) {
        if (area.left < box.left - 0.5 || area.right > box.right + 0.5 || area.top < box.top - 0.5 || area.bottom > box.bottom + 0.5) {
          const at = (o) => `${Math.round(o.left)},${Math.round(o.top)}–${Math.round(o.right)},${Math.round(o.bottom)}`;
          clippedBy = `${what} (${at(area)} in ${at(box)})`;
          break;
        }
      }
      const name = el.getAttribute("data-testid") || el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30) || el.tagName;
      return { name, ring: ownRing || innerRing || outlined, outline, clippedBy };
    });

  // Presses Tab until focus comes back round (or leaves the page) and gives what each stop showed
  // that is wrong.
  async function walk(page, where) {
    const faults = [];
    const seen = new Set();
    for (let i = 0; i < 150; i++) {
      await page.keyboard.press("Tab");
      // The ring fades in: measured once it has.
      await still(page);
      const key = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        el.dataset.walk ??= String(Math.random());
        return el.dataset.walk;
      });
      if (key === null || seen.has(key)) break;
      seen.add(key);
      const l = await focusLook(page);
      if (!l) break;
      if (!l.ring || l.outline || l.clippedBy) faults.push({ where, ...l });
    }
    assert.ok(seen.size > 3, `${where}: Tab reached the controls (${seen.size})`);
    return faults;
  }

  for (const [lang, theme] of [["en", "dark"], ["fa", "light"]]) {
    test(`every control that Tab reaches on home, instances and settings shows the ring, uncut (${lang} ${theme})`, async () => {
      const { context, page } = await frame({
        lang, theme, inShell: true,
        extra: {
          "plugin:window|is_maximized": false,
          launcher_public_servers: [server(1), server(2)],
          launcher_partners: [partner(1, { live: { status: "live", url: "https://live.example" } }), partner(2)],
          nuvra_account: { user_id: "u1", email: "u@example.com", name: "Nuvra User" },
          nuvra_servers: [],
        },
      });
      await page.getByTestId("partner").first().waitFor();
      await page.getByTestId("public-card").first().waitFor();
      const blur = () => page.evaluate(() => document.activeElement?.blur());
      await blur();
      const faults = await walk(page, "home");
      await page.getByTestId("nav-instances").click();
      await page.getByTestId("instance-card").first().waitFor();
      await blur();
      faults.push(...(await walk(page, "instances")));
      await page.getByTestId("nav-settings").click();
      const dialog = page.getByTestId("settings-dialog");
      await dialog.waitFor();
      const sections = await dialog.locator("[data-testid^=settings-section-]").evaluateAll((s) => s.map((x) => x.dataset.testid));
      for (const section of sections) {
        await dialog.getByTestId(section).click();
        await settled(page);
        faults.push(...(await walk(page, section)));
      }
      assert.deepEqual(faults, []);
      await context.close();
    });
  }
});

describe("modal layers", () => {
  // What could be painted above an open modal layer: a scroller of the page whose scroll bars the web
  // view paints at the top of the page's root layer, because no layer of its own holds it, or one
  // inside a layer ordered above the modal one. Also a modal layer that is part of the page's layers.
  const above = (page) =>
    page.evaluate(() => {
      const layer = (e) => {
        const s = getComputedStyle(e);
        const p = e.parentElement ? getComputedStyle(e.parentElement).display : "";
        return s.position === "fixed" || s.position === "sticky" || (s.position !== "static" && s.zIndex !== "auto") ||
          (/flex|grid/.test(p) && s.zIndex !== "auto") || Number(s.opacity) < 1 || s.transform !== "none" ||
          s.translate !== "none" || s.scale !== "none" || s.rotate !== "none" || s.filter !== "none" ||
          s.backdropFilter !== "none" || s.isolation === "isolate" || s.mixBlendMode !== "normal" ||
          s.clipPath !== "none" || /paint|layout|strict|content/.test(s.contain) || /transform|opacity|filter/.test(s.willChange);
      };
      // The layer of the root's own that holds `e`, and its order there.
      const top = (e) => {
        let found = null;
        for (let a = e; a && a !== document.documentElement && a !== document.body; a = a.parentElement) if (layer(a)) found = a;
        return found;
      };
      const z = (e) => (getComputedStyle(e).zIndex === "auto" ? 0 : Number(getComputedStyle(e).zIndex));
      const name = (e) => e.dataset.testid ?? `${e.tagName.toLowerCase()}.${[...e.classList].slice(0, 3).join(".")}`;
      const modals = [...document.querySelectorAll("[data-slot=dialog-overlay], [data-testid=lightbox]")];
      const faults = [];
      for (const m of modals) {
        if (m.closest("#root")) faults.push(`${name(m)} is drawn inside the page's layers`);
        const mine = top(m);
        for (const e of document.querySelectorAll("#root *")) {
          const s = getComputedStyle(e);
          if (!/auto|scroll/.test(s.overflowX + s.overflowY) || e.contains(m)) continue;
          const holder = top(e);
          if (!holder) faults.push(`${name(e)}: its scroll bars are painted in the page's root layer`);
          else if (holder !== mine && z(holder) >= z(mine)) faults.push(`${name(e)}: held by ${name(holder)} at z ${z(holder)}, over ${name(m)}`);
        }
      }
      return { modals: modals.length, faults: [...new Set(faults)] };
    });

  for (const [lang, theme] of [["en", "light"], ["fa", "dark"]]) {
    test(`no scroll bar of the page is painted above a dialog's shade (${lang} ${theme})`, async () => {
      const { context, page } = await frame({
        lang, theme, size: { width: 900, height: 640 },
        extra: { launcher_public_servers: [1, 2, 3, 4, 5, 6].map((n) => server(n)), launcher_partners: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => partner(n)) },
      });
      await page.getByTestId("public-card").first().waitFor();
      const faults = [];
      const check = async (what, open, close) => {
        await open();
        await still(page);
        const l = await above(page);
        if (l.modals === 0) faults.push(`${what}: no modal layer found`);
        faults.push(...l.faults.map((f) => `${what}: ${f}`));
        await shot(page, `modal-${what}-${lang}`);
        await close();
        await page.locator("[data-slot=dialog-overlay]").waitFor({ state: "detached" });
      };
      const escape = () => page.keyboard.press("Escape");
      await check("connect", () => page.getByTestId("public-connect").first().click(), escape);
      await check("settings", () => page.getByTestId("nav-settings").click(), escape);
      await check("create", () => page.getByTestId("nav-create").click(), escape);
      await page.getByTestId("nav-instances").click();
      await page.getByTestId("instance-card").first().waitFor();
      await check("delete", () => page.getByTestId("instance-forget").first().click(), escape);
      assert.deepEqual(faults, []);
      await context.close();
    });
  }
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

  // Where each strip stands: its offset and whether its first card shows whole.
  const strips = ["public-row", "partners-row"];
  const stripsAt = async (page) => {
    const at = {};
    for (const row of strips) {
      at[row] = await page.getByTestId(row).evaluate((r) => {
        const box = r.getBoundingClientRect();
        const first = r.firstElementChild.getBoundingClientRect();
        const rtl = getComputedStyle(r).direction === "rtl";
        return { scrollLeft: Math.round(r.scrollLeft), firstWhole: rtl ? first.right <= box.right + 1 : first.left >= box.left - 1 };
      });
    }
    return at;
  };
  const atStart = Object.fromEntries(strips.map((r) => [r, { scrollLeft: 0, firstWhole: true }]));
  const stripFrame = (lang, width) =>
    frame({
      lang, size: { width, height: 640 },
      extra: { launcher_public_servers: [1, 2, 3, 4, 5, 6].map((n) => server(n)), launcher_partners: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => partner(n)) },
    });

  // A live language switch flips the strips' start edge; each opens at its new start, its first card whole.
  for (const [from, to] of [["fa", "en"], ["en", "fa"]]) {
    test(`after a switch from ${from} to ${to} the strips open at their start edge`, async () => {
      const { context, page, errors } = await stripFrame(from, 900);
      await page.getByTestId("public-card").first().waitFor();
      await page.getByTestId("partner").first().waitFor();
      // Each row scrolled part of the way towards its end, as a user leaves it.
      for (const row of strips) await page.getByTestId(row).evaluate((r) => (r.scrollLeft = (getComputedStyle(r).direction === "rtl" ? -1 : 1) * 250));
      await page.getByTestId("nav-settings").click();
      await page.getByTestId(`settings-lang-${to}`).click();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      assert.deepEqual(await stripsAt(page), atStart);
      assert.deepEqual(errors, []);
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

describe("instance page", () => {
  // Scroll bars drawn as the window draws them, taking their room beside the page.
  let barred;
  before(async () => {
    barred = await launch({ scrollBars: true });
  });
  after(async () => {
    await barred?.close();
  });
  const pack = (n) => ({ filename: `mod-${n}.jar`, enabled: true, project_id: null, version_id: null, version_number: null, size: 48213 });
  const file = (n) => ({ name: `file-${n}.txt`, is_dir: false, size: 100, items: null, modified: 1734000000, created: 1733000000 });
  const extra = {
    modrinth_installed: { byArg: "kind", values: { mod: Array.from({ length: 30 }, (_, n) => pack(n)), resourcepack: [], shader: [], datapack: [] } },
    modrinth_projects: [],
    modrinth_shader_support: false,
    list_worlds: [{ id: "w1", name: "New World", game: "1.21.1", modified_at: 1734000000, datapack_count: 0, supports_datapacks: true }],
    instance_files: { byArg: "path", values: { "": Array.from({ length: 30 }, (_, n) => file(n)) } },
  };
  // The header, its buttons and the tab bar, and whether the main area scrolls.
  const layout = (page) =>
    page.evaluate(() => {
      const main = document.querySelector("[data-testid=main]");
      const boxes = {};
      for (const id of ["instance-title", "instance-page-play", "instance-page-folder", "instance-page-forget", "instance-tabs"]) {
        const r = document.querySelector(`[data-testid=${id}]`).getBoundingClientRect();
        boxes[id] = [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10) / 10);
      }
      return { scrolls: main.scrollHeight > main.clientHeight, boxes };
    });

  for (const lang of ["fa", "en"]) {
    for (const width of [900, 1366]) {
      test(`switching between tabs that scroll and one that does not moves nothing (${lang} ${width} px)`, async () => {
        const { context, page, errors } = await frame({ lang, size: { width, height: 640 }, extra, browser: barred });
        await page.getByTestId("nav-instances").click();
        await page.getByTestId("instance-card").first().click();
        await page.getByTestId("content-row").first().waitFor();
        const seen = [["content", await layout(page)]];
        for (const [tab, row] of [["worlds", "world"], ["files", "files-row"], ["worlds", "world"]]) {
          await page.locator(`[data-testid=instance-tab][data-tab="${tab}"]`).click();
          await page.getByTestId(row).first().waitFor();
          await still(page);
          seen.push([tab, await layout(page)]);
        }
        // Content and files scroll the main area, worlds does not; the header stands where it stood.
        assert.deepEqual(seen.map(([tab, l]) => [tab, l.scrolls]), [["content", true], ["worlds", false], ["files", true], ["worlds", false]]);
        for (const [tab, l] of seen.slice(1)) assert.deepEqual(l.boxes, seen[0][1].boxes, `${tab} against content`);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
