// The instance page and its four tabs in headless Chromium over the fake native side: a drop and the
// confirmation prompt of the worlds tab, and the screenshots of every tab.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, shot, testPages } from "./harness.mjs";
import { records } from "./fake-shell.mjs";

let pages, browser;
before(async () => {
  pages = await serve(testPages);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  pages?.close();
});

const survival = {
  id: 1, name: "Survival", game: "1.21.1", loader: "fabric", loader_version: "0.16.9", dir: "/data/instances/Survival",
  created_at: 1733000000, last_played: 1734000000,
};
const pack = (filename, project_id = null, version_number = null, size = 48213) => ({
  filename, enabled: !filename.endsWith(".disabled"), project_id, version_id: project_id && "v1", version_number, size,
});
const dir = (name, items) => ({ name, is_dir: true, size: null, items, modified: 1734000000, created: 1733000000 });
const file = (name, size) => ({ name, is_dir: false, size, items: null, modified: 1734000000, created: 1733000000 });
const LOG = [
  "[12:00:01] [main/INFO]: Loading Minecraft 1.21.1 with Fabric Loader 0.16.9",
  "[12:00:02] [main/INFO]: Loading 3 mods:",
  "\t- fabricloader 0.16.9",
  "\t- sodium 0.6.0",
  "[12:00:05] [Render thread/WARN]: <b>not bold</b> — a tag in a log line stays text",
  "[12:00:09] [Server thread/INFO]: Preparing level \"New World\"",
].join("\n");

const answers = {
  ...records,
  modrinth_installed: {
    byArg: "kind",
    values: {
      mod: [pack("sodium-fabric-0.6.0.jar", "AANobbMI", "0.6.0"), pack("lithium.jar.disabled", "gvQqBUqZ", "0.14.3"), pack("handmade.jar", null, null, 2048)],
      resourcepack: [pack("Faithful 32x.zip", "faithful", "1.21")],
      shader: [pack("BSL_v8.4.zip")],
      datapack: [pack("terralith.zip", "terralith", "2.5.5"), pack("coords.zip")],
    },
  },
  modrinth_shader_support: false,
  modrinth_projects: [
    { id: "AANobbMI", title: "Sodium", icon_url: null },
    { id: "gvQqBUqZ", title: "Lithium", icon_url: null },
    { id: "faithful", title: "Faithful 32x", icon_url: null },
    { id: "terralith", title: "Terralith", icon_url: null },
  ],
  modrinth_set_enabled: null,
  modrinth_remove: null,
  open_instance_path: null,
  list_worlds: [
    { id: "New World", name: "New World", game: "1.21.1", modified_at: 1734000000, datapack_count: 2, supports_datapacks: true },
    { id: "Old Times", name: "Old Times", game: "1.12.2", modified_at: 1600000000, datapack_count: 0, supports_datapacks: false },
  ],
  world_datapacks: [pack("coords.zip"), pack("vanilla-tweaks.zip.disabled", null, null, 9000)],
  import_world_datapack: ["x.zip"],
  remove_world_datapack: null,
  set_world_datapack_enabled: null,
  activate_staged_datapack: null,
  open_world_datapacks: null,
  instance_files: {
    byArg: "path",
    values: {
      "": [dir("config", 12), dir("logs", 3), dir("mods", 3), dir("saves", 2), file("options.txt", 5321), file("servers.dat", 2048)],
      logs: [dir("crash-reports", 0), file("latest.log", 18211), file("debug.log", 520311), file("2024-12-11-1.log.gz", 4096)],
      saves: [dir("New World", 9), dir("Old Times", 7)],
    },
  },
  instance_file_tail: LOG,
};

// The catalogue's answers for the content browser and the project page of one datapack.
const terralith = {
  project_id: "terralith", slug: "terralith", title: "Terralith", description: "Overworld generation with vanilla blocks.",
  categories: ["worldgen"], project_type: "datapack", downloads: 4_200_000, icon_url: null, author: "Stardust Labs", follows: 3_100,
  date_modified: null, client_side: "unsupported", server_side: "required", display_categories: [],
};
const catalogue = {
  modrinth_categories: [{ name: "worldgen", project_type: "datapack", header: "categories" }],
  modrinth_search: { hits: [terralith], offset: 0, limit: 20, total_hits: 1 },
  modrinth_project: {
    id: "terralith", slug: "terralith", title: "Terralith", icon_url: null, project_type: "datapack", description: terralith.description,
    body: "# Terralith\n\nNew biomes.", categories: ["worldgen"], additional_categories: [], downloads: 4_200_000, followers: 3_100,
    game_versions: ["1.21.1"], loaders: ["datapack"], client_side: "unsupported", server_side: "required", issues_url: null,
    source_url: null, wiki_url: null, discord_url: null, gallery: [],
  },
  modrinth_versions: [],
  world_datapack_plan: [{ id: "t1", project_id: "terralith", name: "Terralith", version_number: "2.5.5", version_type: "release",
    loaders: ["datapack"], game_versions: ["1.21.1"], dependencies: [], files: [], date_published: null, offline: false,
    content_kind: "datapack" }],
  install_world_datapack: ["terralith.zip"],
};

async function open({ lang = "en", theme = "dark", note = null, more = {} } = {}) {
  const { context, page } = await openPage(browser, pages.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme },
    colorScheme: theme,
    answers: { ...answers, ...more },
  });
  await page.addInitScript((f) => (window.__fixture = f), {
    screen: "InstanceView",
    props: { instance: survival, installed: true, busy: false, disabled: false, note },
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(pages.url + "harness.html");
  await page.getByTestId("instance-page").waitFor();
  return { context, page, errors };
}

const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n).map((c) => c.args), name);
const tab = (page, id) => page.locator(`[data-testid=instance-tab][data-tab="${id}"]`).click();

describe("instance page", () => {
  test("a drop on a world imports its ZIPs in order; a declined prompt removes nothing", async () => {
    const { context, page, errors } = await open();
    await tab(page, "worlds");
    await page.getByTestId("world").first().click();
    await page.getByTestId("world-pack").first().waitFor();
    await page.evaluate(() => window.__fake.emit("window:drag-drop", { type: "enter", paths: ["/d/a.ZIP"] }));
    await page.getByText("Drop to install into this world").waitFor();
    await page.evaluate(() =>
      window.__fake.emit("window:drag-drop", { type: "drop", paths: ["/d/a.ZIP", "/d/b.txt", "/d/c.zip"] }),
    );
    await page.getByText("Or drop datapack ZIPs here").waitFor();
    assert.deepEqual((await calls(page, "import_world_datapack")).map((a) => a.source), ["/d/a.ZIP", "/d/c.zip"]);

    const prompts = [];
    page.once("dialog", (d) => {
      prompts.push(d.message());
      void d.dismiss();
    });
    await page.getByTestId("world-pack-remove").first().click();
    assert.deepEqual(prompts, ["Remove coords.zip from this world?"]);
    assert.deepEqual(await calls(page, "remove_world_datapack"), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the catalogue takes the page's place: a world's datapacks installed from a project page, back to the same tab", async () => {
    const { context, page, errors } = await open({ more: catalogue });
    const heading = page.getByTestId("content-browser").locator("h1 + p");
    await page.getByText("Sodium", { exact: true }).waitFor();
    const loads = (await calls(page, "modrinth_installed")).length;
    await page.getByTestId("content-browse").click();
    await page.getByTestId("hit-terralith").waitFor();
    assert.equal(await heading.textContent(), "Installing content · Minecraft 1.21.1 · Fabric");
    assert.deepEqual(
      (await calls(page, "modrinth_search")).map((a) => [a.instanceId, a.kind]),
      [[survival.id, "mod"]],
    );
    // The way back reloads the content tab.
    await page.getByTestId("browser-back").click();
    await page.getByText("Sodium", { exact: true }).waitFor();
    assert.ok((await calls(page, "modrinth_installed")).length >= 2 * loads + 1, "the content tab read its folders again");

    await tab(page, "worlds");
    await page.getByTestId("world").first().click();
    await page.getByTestId("world-browse").click();
    await page.getByTestId("hit-terralith").waitFor();
    assert.equal(await heading.textContent(), "Installing datapacks into New World · Minecraft 1.21.1");
    await page.getByRole("button", { name: "Open Terralith" }).click();
    await page.getByTestId("project-title").waitFor();
    await page.getByTestId("project-install").click();
    await page.getByRole("status").getByText("Installed terralith.zip").waitFor();
    assert.deepEqual(await calls(page, "install_world_datapack"), [{ instanceId: survival.id, world: "New World", versions: catalogue.world_datapack_plan }]);
    assert.deepEqual(await page.evaluate(() => window.__calls), [["endProgress"]]);
    await page.getByTestId("project-back").click();
    await page.getByTestId("hit-terralith").waitFor();
    assert.equal(await heading.textContent(), "Installing datapacks into New World · Minecraft 1.21.1");
    await page.getByTestId("browser-back").click();
    await page.getByTestId("worlds-tab").waitFor();
    assert.equal(await page.getByTestId("instance-tab-body").getAttribute("data-tab"), "worlds");

    // The content tab's browser is for the instance again.
    await tab(page, "content");
    await page.getByText("Sodium", { exact: true }).waitFor();
    await page.getByTestId("content-browse").click();
    await page.getByTestId("hit-terralith").waitFor();
    assert.equal(await heading.textContent(), "Installing content · Minecraft 1.21.1 · Fabric");
    await shot(page, "instance-browser-en-dark", { fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the log shows as left-to-right text, also in Persian", async () => {
    const { context, page } = await open({ lang: "fa" });
    await tab(page, "logs");
    await page.getByTestId("logs-file").first().click();
    const text = page.getByTestId("logs-text");
    await text.waitFor();
    assert.equal(await text.getAttribute("dir"), "ltr");
    assert.ok((await text.textContent()).includes("<b>not bold</b>"));
    assert.equal(await text.locator("b").count(), 0);
    await context.close();
  });
});

describe("screenshots", () => {
  for (const lang of ["fa", "en"]) {
    for (const theme of ["light", "dark"]) {
      test(`${lang} ${theme}`, async () => {
        const tag = `${lang}-${theme}`;
        const { context, page, errors } = await open({ lang, theme, note: "fell_back_offline" });
        await page.getByTestId("content-table").waitFor();
        await page.getByText("Sodium", { exact: true }).waitFor();
        await shot(page, `instance-content-${tag}`, { fullPage: true });
        await tab(page, "files");
        await page.getByTestId("files-row").first().waitFor();
        await shot(page, `instance-files-${tag}`, { fullPage: true });
        await tab(page, "worlds");
        await page.getByTestId("world").first().waitFor();
        await shot(page, `instance-worlds-${tag}`, { fullPage: true });
        await page.getByTestId("world").first().click();
        await page.getByTestId("world-pack").first().waitFor();
        await page.evaluate(() => window.__fake.emit("window:drag-drop", { type: "enter", paths: ["/d/a.zip"] }));
        await shot(page, `instance-world-${tag}`, { fullPage: true });
        await tab(page, "logs");
        await page.getByTestId("logs-file").first().click();
        await page.getByTestId("logs-text").waitFor();
        await shot(page, `instance-logs-${tag}`, { fullPage: true });
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
