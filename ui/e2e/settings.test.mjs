// The settings and update dialogs on the harness page in headless Chromium: layout in both writing
// directions and both themes, with the fake native side.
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

const box = (locator) => locator.boundingBox();

// A landscape picture standing in for the update preview on the download host.
const PREVIEW = `<svg xmlns="http://www.w3.org/2000/svg" width="860" height="860" viewBox="0 0 860 860">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#fbbf24"/><stop offset="1" stop-color="#7c3aed"/></linearGradient></defs>
<rect width="860" height="860" fill="url(#g)"/><path d="M0 640 260 420 460 560 620 460 860 620V860H0Z" fill="#1e293b" fill-opacity=".7"/></svg>`;

const OFFER = {
  handle: 3,
  version: "0.5.0",
  currentVersion: "0.4.4",
  date: "2026-12-01T10:00:00Z",
  body: "## What's new\n\n- **Faster** start-up of large modpacks\n- Servers page shows *player counts*\n\n> Java 25 is now offered for 1.21.9 and newer.\n\nSee [the release page](https://example.org/releases/0.5.0) and `--demo` mode.",
  rawJson: {},
};

async function harness({ lang, theme, fixture, answers = {}, deferred = [], width = 1100 }) {
  const { context, page } = await openPage(browser, server.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme },
    colorScheme: theme,
    answers: { ...records, ...answers },
    deferred,
  });
  await page.setViewportSize({ width, height: 720 });
  await page.route("https://download.nuvra.invalid/**", (r) =>
    r.request().url().endsWith("/launcher/0.5.0/update.webp")
      ? r.fulfill({ status: 200, contentType: "image/svg+xml", body: PREVIEW })
      : r.fulfill({ status: 404, body: "" }),
  );
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}harness.html?fixture=${encodeURIComponent(JSON.stringify(fixture))}`);
  return { context, page, errors };
}

const SETTINGS = {
  screen: "Settings",
  props: {
    store: { files: 18342, bytes: 3_435_973_837, root: "/home/steve/.local/share/nuvra/store" },
    javas: [{ path: "/usr/lib/jvm/java-17-openjdk-amd64/bin/java", major: 17, banner: 'openjdk version "17.0.13" 2024-10-15' }],
  },
};
const SETTINGS_ANSWERS = {
  get_settings: { ...records.get_settings, javaArgs: "-XX:+UseG1GC", envVars: "MESA_GL_VERSION_OVERRIDE=4.5",
    javaPaths: { "21": "/opt/jdk-17/bin/java" } },
  system_memory_mb: 16000,
  save_settings: null,
  probe_java: { path: "/opt/jdk-17/bin/java", major: 17, banner: 'openjdk version "17.0.13" 2024-10-15' },
  "plugin:updater|check": null,
};

for (const lang of ["fa", "en"]) {
  for (const theme of ["light", "dark"]) {
    describe(`settings and update in ${lang}, ${theme}`, () => {
      test("the settings dialog: size, navigation side and every section", async () => {
        const { context, page, errors } = await harness({ lang, theme, fixture: SETTINGS, answers: SETTINGS_ANSWERS });
        const dialog = page.getByTestId("settings-dialog");
        await dialog.waitFor();
        await still(page);
        const d = await box(dialog);
        assert.ok(d.width <= 48 * 16 + 0.5 && d.height <= 34 * 16 + 0.5, `dialog ${d.width}x${d.height}`);
        const nav = await box(page.locator("[data-testid=settings-dialog] nav"));
        const navAtRight = nav.x + nav.width > d.x + d.width - 2;
        assert.equal(navAtRight, lang === "fa", "the navigation stands at the start side");
        assert.ok(Math.abs(nav.width - 14 * 16) <= 1, `navigation ${nav.width} wide`);

        for (const section of ["general", "game", "java", "storage", "about"]) {
          await page.getByTestId(`settings-section-${section}`).click();
          if (section === "game") {
            const thumb = page.getByRole("slider");
            assert.equal(await thumb.getAttribute("aria-valuemax"), "16000");
          }
          if (section === "java") {
            await page.getByTestId("java-verdict-21").and(page.locator("[data-verdict=bad]")).waitFor();
            const tip = await page.getByTestId("java-verdict-21").getAttribute("title");
            assert.match(tip, /17/);
          }
          if (section === "about") {
            await page.getByTestId("settings-check").click();
            await page.getByTestId("settings-check-status").filter({ hasText: /\S/ }).waitFor();
          }
          await shot(page, `settings-${section}-${lang}-${theme}`);
        }
        assert.deepEqual(errors, []);
        await context.close();
      });

      test("the update dialog: two columns, picture at the end side, then a failed download", async () => {
        const { context, page, errors } = await harness({
          lang, theme, fixture: { screen: "UpdateDialog" },
          answers: { "plugin:updater|check": OFFER }, deferred: ["plugin:updater|download_and_install"],
        });
        const dialog = page.getByTestId("update-dialog");
        await dialog.waitFor();
        await page.locator("[data-testid=update-picture] img").evaluate((img) => img.decode());
        await still(page);
        const d = await box(dialog);
        const pic = await box(page.getByTestId("update-picture"));
        assert.ok(Math.abs(d.width - 48 * 16) <= 1, `panel ${d.width} wide`);
        assert.ok(pic.width >= 260 && pic.height >= 430, `picture ${pic.width}x${pic.height}`);
        const picAtLeft = pic.x - d.x < 2;
        assert.equal(picAtLeft, lang === "fa", "the picture stands at the end side");
        // The text column gets one part for every 0.85 of the picture's.
        assert.ok(Math.abs(pic.width / (d.width - pic.width) - 0.85) < 0.02, `ratio ${pic.width / (d.width - pic.width)}`);
        await shot(page, `update-${lang}-${theme}`);

        await page.getByTestId("update-install").click();
        const id = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "plugin:updater|download_and_install").id);
        const channel = await page.evaluate(
          (id) => window.__fake.calls.find((c) => c.id === id).args.channel, id);
        await page.evaluate((ch) => {
          window.__fake.emit(ch, { event: "Started", data: { contentLength: 48_000_000 } });
          window.__fake.emit(ch, { event: "Progress", data: { chunkLength: 20_000_000 } });
        }, channel);
        await page.getByTestId("update-sizes").waitFor();
        await page.keyboard.press("Escape");
        assert.equal(await dialog.count(), 1, "Escape does nothing while downloading");
        await shot(page, `update-downloading-${lang}-${theme}`);
        await page.evaluate((id) => window.__fake.reject(id, "Download request failed with status: 404 Not Found"), id);
        await page.getByTestId("update-error").waitFor();
        assert.equal(await page.getByTestId("update-error").textContent(), "Download request failed with status: 404 Not Found");
        await shot(page, `update-failed-${lang}-${theme}`);

        await page.getByTestId("update-later").click();
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(errors, []);
        await context.close();
      });
    });
  }
}

test("a preview that does not load leaves one column of text", async () => {
  const { context, page } = await harness({
    lang: "en", theme: "dark", fixture: { screen: "UpdateDialog" },
    answers: { "plugin:updater|check": { ...OFFER, version: "0.6.0", body: "" } },
  });
  await page.getByTestId("update-dialog").waitFor();
  await page.getByTestId("update-picture").waitFor({ state: "detached" });
  assert.equal(await page.getByTestId("update-notes").textContent(), "A new launcher update is ready with improvements and fixes.");
  await shot(page, "update-no-picture-en-dark");
  await context.close();
});
