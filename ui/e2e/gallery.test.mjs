// The primitive gallery in headless Chromium: geometry in both writing directions and both themes.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, shot, still, testPages } from "./harness.mjs";
import { records } from "./fake-shell.mjs";

let server, browser;
before(async () => {
  server = await serve(testPages);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

async function gallery(lang, theme) {
  const { context, page } = await openPage(browser, server.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme }, answers: records,
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url + "gallery.html");
  await page.getByTestId("buttons").waitFor();
  return { context, page, errors };
}

const box = (locator) => locator.boundingBox();
const centre = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 });

for (const lang of ["fa", "en"]) {
  for (const theme of ["light", "dark"]) {
    describe(`gallery in ${lang}, ${theme}`, () => {
      test("root, dialog, switch, sliders and a long select", async () => {
        const { context, page, errors } = await gallery(lang, theme);
        const rtl = lang === "fa";
        const root = await page.evaluate(() => ({
          dir: document.documentElement.dir,
          dark: document.documentElement.classList.contains("dark"),
        }));
        assert.deepEqual(root, { dir: rtl ? "rtl" : "ltr", dark: theme === "dark" });
        await page.setViewportSize({ width: 1100, height: 2000 });
        await shot(page, `gallery-${lang}-${theme}`, { fullPage: true });
        await page.setViewportSize({ width: 1100, height: 720 });

        // The dialog is centred; its close button stands at the end edge of the top.
        await page.getByTestId("open-dialog").click();
        const content = page.locator("[data-slot=dialog-content]");
        await content.waitFor();
        await still(content);
        const d = await box(content);
        const c = centre(d);
        assert.ok(Math.abs(c.x - 550) <= 1 && Math.abs(c.y - 360) <= 1, `dialog centre ${JSON.stringify(c)}`);
        const x = await box(page.locator("[data-slot=dialog-close]"));
        assert.ok(Math.abs(x.y - d.y - 16) <= 1, "close button 1rem from the top");
        if (rtl) assert.ok(Math.abs(x.x - d.x - 16) <= 1, `close button top-left, ${x.x - d.x}`);
        else assert.ok(Math.abs(d.x + d.width - (x.x + x.width) - 16) <= 1, "close button top-right");
        assert.equal(await page.locator("[data-slot=dialog-close] .sr-only").textContent(), "Close");
        await shot(page, `dialog-${lang}-${theme}`);
        await page.locator("[data-slot=dialog-close]").click();
        await content.waitFor({ state: "detached" });

        // A switch that is on has its thumb at the end edge: the left in right-to-left.
        const sw = page.getByTestId("switch-on");
        assert.equal(await sw.getAttribute("data-state"), "checked");
        const track = await box(sw);
        const thumb = await box(sw.locator("[data-slot=switch-thumb]"));
        const thumbAtLeft = thumb.x - track.x < track.x + track.width - (thumb.x + thumb.width);
        assert.equal(thumbAtLeft, rtl, "thumb side when on");
        // Turning the other one on moves its thumb the same way.
        const off = page.getByTestId("switch-off");
        const before = await box(off.locator("[data-slot=switch-thumb]"));
        await off.click();
        await still(off);
        const after = await box(off.locator("[data-slot=switch-thumb]"));
        assert.equal(after.x < before.x, rtl, "thumb moves towards the end edge");

        // One thumb for [2048], two for a slider without a value.
        assert.equal(await page.getByTestId("slider-memory").locator("[data-slot=slider-thumb]").count(), 1);
        assert.equal(await page.getByTestId("slider-range").locator("[data-slot=slider-thumb]").count(), 2);
        // Thumbs stay inside the track's ends.
        const range = await box(page.getByTestId("slider-range"));
        for (const t of await page.getByTestId("slider-range").locator("[data-slot=slider-thumb]").all()) {
          const b = await box(t);
          assert.ok(b.x >= range.x - 0.5 && b.x + b.width <= range.x + range.width + 0.5, "thumb inside the track");
        }

        // 40 items: both scroll arrows, and the chosen item opens over the trigger.
        const trigger = page.getByTestId("select-long");
        await trigger.scrollIntoViewIfNeeded();
        const tb = await box(trigger);
        await trigger.click();
        const list = page.locator("[data-slot=select-content]");
        await list.waitFor();
        await still(list);
        const chosen = await box(list.locator("[data-slot=select-item][data-state=checked]"));
        assert.ok(Math.abs(centre(chosen).y - centre(tb).y) <= 2, `chosen item over the trigger ${chosen.y} ${tb.y}`);
        await page.locator("[data-slot=select-scroll-up-button]").waitFor();
        await page.locator("[data-slot=select-scroll-down-button]").waitFor();
        await shot(page, `select-${lang}-${theme}`);
        await page.keyboard.press("Escape");

        assert.deepEqual(errors, []);
        assert.deepEqual(await page.evaluate(() => window.__violations), []);
        await context.close();
      });
    });
  }
}

test("LoaderLogo: the mark, its fit and the title for each key", async () => {
  const { context, page } = await gallery("en", "light");
  const cases = [
    { key: "NeoForge", mark: "neoforge", fit: 1, title: "NeoForge" },
    { key: "neoforge", mark: "neoforge", fit: 1, title: "NeoForge" },
    { key: "NEOFORGE", mark: "neoforge", fit: 1, title: "NeoForge" },
    { key: "vanilla", mark: "block", fit: 0.82, title: "Vanilla" },
    { key: "fabric", mark: "fabric", fit: 0.82, title: "Fabric" },
    { key: "purpur", mark: "purpur", fit: 0.82, title: "Purpur" },
    { key: "optifine", mark: "optifine", fit: 1, title: "OptiFine" },
    { key: "spigot", mark: "cube", title: "Minecraft" },
    { key: null, mark: "cube", title: "Minecraft" },
  ];
  for (const c of cases) {
    const tile = page.getByTestId(`logo-${c.key ?? "none"}`).locator("[role=img]");
    assert.equal(await tile.getAttribute("title"), c.title, c.key);
    assert.equal(await tile.getAttribute("aria-label"), c.title, c.key);
    const mark = tile.locator("svg");
    assert.equal(await mark.getAttribute("data-mark"), c.mark, c.key);
    const t = await box(tile);
    const m = await box(mark);
    assert.equal(t.width, 44, "2.75rem tile");
    if (c.fit) assert.ok(Math.abs(m.width / t.width - c.fit) < 0.01, `${c.key}: fit ${m.width / t.width}`);
    if (c.mark === "cube") {
      const opacities = await mark.locator("path").evaluateAll((ps) => ps.map((p) => p.getAttribute("fill-opacity")));
      assert.deepEqual(opacities, ["1", "0.75", "0.55"]);
    }
  }
  await context.close();
});
