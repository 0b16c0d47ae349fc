// The catalogue screens on the harness page in headless Chromium: the discover page, a project page
// with its tabs and enlarged image, the install dialog and the content browser's confirmation bar,
// in both writing directions and both themes, with the fake native side.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, shot, testPages } from "./harness.mjs";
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
const CDN = "https://cdn.catalogue.invalid";

// A square picture in the project's colour standing in for a remote icon or gallery image.
const picture = (hue, w = 160, h = 160) => `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}">
<rect width="${w}" height="${h}" fill="hsl(${hue} 70% 45%)"/><circle cx="${w / 2}" cy="${h / 2}" r="${Math.min(w, h) / 4}" fill="hsl(${hue} 80% 75%)"/></svg>`;

const hit = (id, title, hue, extra = {}) => ({
  project_id: id, slug: id, title, description: `${title} does one thing and does it well, on every version it supports.`,
  categories: ["fabric", "optimization", "quilt"], project_type: "mod", downloads: 12_345_678, icon_url: `${CDN}/${hue}.svg`,
  author: "jellysquid3", follows: 23_456, date_modified: new Date(Date.now() - 9 * 86_400_000).toISOString(),
  client_side: "required", server_side: "optional", display_categories: [], ...extra,
});

const HITS = [
  hit("AANobbMI", "Sodium", 140),
  hit("gvQqBUqZ", "Lithium", 200, { display_categories: ["optimization", "utility"], client_side: "optional", server_side: "required" }),
  hit("P7dR8mSH", "Fabric API", 30, { categories: ["fabric", "library"], author: "modmuss50", icon_url: null }),
  hit("YL57xq9U", "Iris Shaders", 280, { categories: ["fabric", "decoration"], date_modified: "not a date" }),
];

const version = (id, number, type, extra = {}) => ({
  id, project_id: "AANobbMI", name: `Sodium ${number}`, version_number: number, version_type: type, loaders: ["fabric", "quilt"],
  game_versions: ["1.20.1"], dependencies: [], files: [], date_published: "2024-05-01T10:00:00Z", offline: false,
  content_kind: "mod", ...extra,
});

const PROJECT = {
  id: "AANobbMI", slug: "sodium", title: "Sodium", icon_url: `${CDN}/140.svg`, project_type: "mod",
  description: "A modern rendering engine for Minecraft which greatly improves performance",
  body: "# Sodium\n\nSodium is a **powerful** rendering engine.\n\n## Features\n\n- Faster chunk building\n- [x] Fewer stutters\n\n| Setting | Default |\n|---|---|\n| Chunk threads | auto |\n\nSee [the wiki](https://example.org/wiki) or ~~the old page~~.",
  categories: ["optimization"], additional_categories: ["utility"], downloads: 45_678_901, followers: 1_250,
  game_versions: Array.from({ length: 20 }, (_, i) => `1.${i + 2}`).concat(["1.20.1"]), loaders: ["fabric", "quilt"],
  client_side: "required", server_side: "unsupported", issues_url: "https://example.org/issues",
  source_url: "https://example.org/source", wiki_url: null, discord_url: "https://example.org/discord",
  gallery: [
    { url: `${CDN}/g3.svg`, featured: false, title: "Night", description: null, ordering: 3 },
    { url: `${CDN}/g1.svg`, featured: true, title: "Mountains", description: null, ordering: 1 },
    { url: `${CDN}/g2.svg`, featured: false, title: null, description: null, ordering: 2 },
  ],
};

const ANSWERS = {
  modrinth_discover: { hits: HITS, offset: 0, limit: 20, total_hits: 137 },
  modrinth_search: { hits: HITS, offset: 0, limit: 20, total_hits: 137 },
  modrinth_categories: ["adventure", "decoration", "library", "magic", "optimization", "storage", "technology", "utility", "world-gen"]
    .map((name) => ({ name, project_type: "mod", header: "categories" })),
  modrinth_loaders: ["fabric", "forge", "neoforge", "quilt"],
  modrinth_game_versions: ["1.21.4", "1.21.1", "1.20.6", "1.20.1"],
  modrinth_installed: [{ filename: "lithium.jar", enabled: true, project_id: "gvQqBUqZ", version_id: null, version_number: null, size: 1 }],
  modrinth_project: PROJECT,
  modrinth_project_versions: [
    version("v3", "0.5.11", "release", { offline: true }),
    version("v2", "0.6.0-beta.2", "beta"),
    version("v1", "0.6.0-alpha.1", "alpha"),
  ],
  modrinth_instance_fit: [
    { id: 1, name: "Survival", game: "1.21.1", loader: "fabric", installed: true, status: "ok" },
    { id: 3, name: "Quilt Test World With A Long Name", game: "1.20.1", loader: "quilt", installed: false, status: "ok" },
    { id: 4, name: "Old Forge", game: "1.16.5", loader: "forge", installed: false, status: "no_build",
      reason: "Has a 1.16.5 build, but not for forge." },
    { id: 2, name: "Vanilla", game: "1.20.4", loader: "vanilla", installed: false, status: "unsupported",
      reason: "Vanilla instances cannot load mods. Create one with Fabric, Quilt, Forge or NeoForge." },
  ],
  modrinth_plan: [
    version("fapi", "0.92.2", "release", { name: "Fabric API", project_id: "P7dR8mSH", offline: true }),
    version("ind", "1.0.0", "release", { name: "Indium", project_id: "Orvt0mRa" }),
    version("v3", "0.5.11", "release"),
  ],
  modrinth_install: ["fabric-api-0.92.2.jar", "indium-1.0.0.jar", "sodium-0.5.11.jar"],
  open_url: null,
};

async function harness({ lang, theme, fixture, answers = {} }) {
  const { context, page } = await openPage(browser, server.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme },
    colorScheme: theme,
    answers: { ...records, ...ANSWERS, ...answers },
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.route(`${CDN}/**`, (r) => {
    const name = new URL(r.request().url()).pathname.slice(1);
    const body = name.startsWith("g") ? picture(Number(name[1]) * 70, 1280, 720) : picture(Number.parseInt(name, 10));
    return r.fulfill({ status: 200, contentType: "image/svg+xml", body });
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}harness.html?fixture=${encodeURIComponent(JSON.stringify(fixture))}`);
  return { context, page, errors };
}

const SURVIVAL = { id: 1, name: "Survival", game: "1.20.1", loader: "fabric" };

for (const lang of ["fa", "en"]) {
  for (const theme of ["light", "dark"]) {
    describe(`catalogue in ${lang}, ${theme}`, () => {
      test("discover: side column at the end side, then a project page with its tabs and enlarged image", async () => {
        const { context, page, errors } = await harness({ lang, theme, fixture: { screen: "Discover" } });
        await page.getByTestId("hit-AANobbMI").waitFor();
        await page.locator("[data-testid=hit-AANobbMI] img").evaluate((img) => img.decode());
        const main = await box(page.getByTestId("list-area"));
        const side = await box(page.locator("aside"));
        assert.equal(side.x < main.x, lang === "fa", "the filters stand at the end side");
        assert.ok(Math.abs(side.width - 16 * 16) <= 1, `side column ${side.width} wide`);
        assert.equal(await page.locator("[data-testid=hit-AANobbMI] img").getAttribute("loading"), "lazy");
        assert.equal(await page.getByTestId("range").textContent(), "1–4 of 137");
        await shot(page, `discover-${lang}-${theme}`);

        await page.getByRole("button", { name: "Open Sodium" }).click();
        await page.getByTestId("project-page").waitFor();
        await page.getByTestId("tab-body").locator("h2").waitFor();
        await shot(page, `project-description-${lang}-${theme}`);
        await page.getByTestId("tab-versions").click();
        await page.getByTestId("version-row").first().waitFor();
        await shot(page, `project-versions-${lang}-${theme}`);
        await page.getByTestId("tab-gallery").click();
        const titles = await page.getByTestId("gallery-image").evaluateAll((bs) => bs.map((b) => b.textContent));
        assert.deepEqual(titles, ["Mountains", "", "Night"]);
        await page.getByTestId("gallery-image").first().locator("img").evaluate((img) => img.decode());
        await shot(page, `project-gallery-${lang}-${theme}`);
        await page.getByTestId("gallery-image").first().click();
        const light = page.getByTestId("lightbox");
        await light.locator("img").evaluate((img) => img.decode());
        const l = await box(light);
        assert.ok(l.width === 1280 && l.height === 800, `lightbox ${l.width}x${l.height}`);
        // Over the page's layers, as a dialog's shade: no scroll bar of the page can be painted above it.
        assert.equal(await light.evaluate((el) => el.parentElement === document.body), true, "the lightbox is a layer of the document's own");
        await shot(page, `project-lightbox-${lang}-${theme}`);
        await page.keyboard.press("Escape");
        await light.waitFor({ state: "detached" });

        await page.getByTestId("project-back").click();
        await page.getByTestId("hit-AANobbMI").waitFor();
        const searches = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "modrinth_discover").length);
        assert.equal(searches, 1, "the list comes back without a new search");
        assert.deepEqual(errors, []);
        await context.close();
      });

      test("the install dialog: verdict rows, a pending plan, the footer", async () => {
        const { context, page, errors } = await harness({ lang, theme, fixture: { screen: "Discover" } });
        await page.getByTestId("hit-AANobbMI").getByTestId("add-to-instance").click();
        const dialog = page.getByTestId("install-dialog");
        await dialog.getByTestId("fit-3").waitFor();
        const d = await box(dialog);
        assert.ok(d.width <= 32 * 16 + 0.5 && d.height <= 800 * 0.8 + 0.5, `dialog ${d.width}x${d.height}`);
        if (lang === "en") assert.equal(await dialog.getByTestId("fit-compatible").textContent(), "2 compatible instances");
        await shot(page, `install-dialog-${lang}-${theme}`);
        await dialog.getByTestId("fit-3").getByTestId("fit-install").click();
        await dialog.getByTestId("fit-pending").waitFor();
        assert.equal(await dialog.getByTestId("plan-entry").count(), 2);
        await shot(page, `install-dialog-pending-${lang}-${theme}`);
        assert.deepEqual(errors, []);
        await context.close();
      });

      test("the content browser: locked filters, installed mark and the confirmation bar across the window", async () => {
        const { context, page, errors } = await harness({
          lang, theme, fixture: { screen: "Browser", props: { instance: SURVIVAL, kind: "mod" } },
        });
        await page.getByTestId("hit-gvQqBUqZ").getByTestId("installed").waitFor();
        await page.getByTestId("hit-AANobbMI").getByTestId("install").click();
        const bar = page.getByTestId("confirm-bar");
        await bar.waitFor();
        const b = await box(bar);
        assert.ok(b.x === 0 && b.width === 1280 && Math.abs(b.y + b.height - 800) < 1, `bar at ${b.x},${b.y} ${b.width}x${b.height}`);
        await shot(page, `browser-bar-${lang}-${theme}`);
        await bar.getByTestId("confirm-install").click();
        await bar.waitFor({ state: "detached" });
        await page.getByRole("status").waitFor();
        assert.equal(await page.getByRole("status").locator("p").textContent(), "Installed 3 file(s) for Sodium");
        assert.equal(await page.getByTestId("counters").getAttribute("data-installed"), "1");
        await shot(page, `browser-installed-${lang}-${theme}`);
        assert.deepEqual(errors, []);
        await context.close();
      });
    });
  }
}

test("a world's browser puts the progress card away when its install settles", async () => {
  const { context, page } = await harness({
    lang: "en", theme: "dark",
    fixture: { screen: "Browser", props: { instance: SURVIVAL, kind: "mod", world: "New World" } },
    answers: { world_datapacks: [], world_datapack_plan: [version("dp", "1.0", "release", { content_kind: "datapack" })],
      install_world_datapack: ["terralith.zip"] },
  });
  await page.getByTestId("hit-AANobbMI").getByTestId("install").click();
  await page.getByRole("status").waitFor();
  assert.equal(await page.getByRole("status").locator("p").textContent(), "Installed terralith.zip");
  assert.equal(await page.getByTestId("counters").getAttribute("data-ended"), "1");
  await context.close();
});
