// Every row of every list and table at the window's smallest width and two wider ones, in Persian
// and English, with names far longer than the room they get in both scripts: each row's controls lie
// whole inside the row and inside what shows of it, and its texts are cut inside it; nothing but the
// home page's sideways strips scrolls sideways. Along the way, in Persian, every Persian run of a
// monospace text (a log, the game console, a path) is drawn in the interface's Persian face, joined,
// never by the monospace face or a fallback that spaces its letters at cell width.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, shot, still, testPages } from "./harness.mjs";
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

const LATIN = "Extraordinarily Long Performance Enhancement And Shader Compatibility Project Edition";
const WORD = "Unbreakable_Single_Word_Name_Without_Any_Place_To_Wrap_It_At_All_Whatsoever";
const PERSIAN = "بستهٔ بسیار طولانی بهبود کارایی و سازگاری سایه‌زن‌ها برای ماینکرفت با نامی که تمام نمی‌شود";
const LONG = [LATIN, WORD, PERSIAN];
const HOST = "a-very-long-server-host-name.that-keeps-going-and-going.and-going.nuvra.example";

const instance = (id, name, game = "1.21.1", loader = "fabric", loader_version = "0.16.9") => ({
  id, name, game, loader, loader_version, dir: `/data/instances/${id}`, created_at: 1733000000, last_played: 1734000000,
});
const instances = [instance(1, PERSIAN), instance(2, LATIN), instance(3, WORD, "1.20.4", "neoforge", "20.4.237"), instance(4, "Vanilla", "1.20.4", "vanilla", null)];
const pack = (filename, project_id = null, version_number = null) => ({
  filename, enabled: !filename.endsWith(".disabled"), project_id, version_id: project_id && "v1", version_number, size: 48213,
});
const status = { online: true, players: { online: 12, max: 100, list: [] }, version: "1.21.1", motd: "Welcome", checkedAt: "t" };
const publicServer = (id, name) => ({
  id, slug: `s${id}`, name, shortDescription: LONG[(id + 1) % 3], description: "", iconUrl: null, bannerUrl: null,
  address: `${HOST}:25565`, gameVersion: "1.21.1", loader: "fabric", accentColor: null, status,
});
const plan = { title: "Starter", memory: 4096, disk: 20480, cpu: 200 };
const hosted = (id, name) => ({
  id, name, status: "", pelicanIdentifier: null, loader: "fabric", joinable: true, image: null,
  game: { name: PERSIAN, modLoader: "fabric", mapEdition: "java", image: null, tag: null }, plan,
});
const detail = {
  res: { state: "running", is_suspended: false, memory_bytes: 1.5 * 1024 ** 3, memory_limit_bytes: 0, cpu_absolute: 37.4, disk_bytes: 3 * 1024 ** 3, uptime: 90_061_000 },
  address: HOST, connect_address: "10.0.0.7:25565", game: "1.21.1",
  // No "error" member: the fake side would take the answer for a failure.
  query: { online: true, version: "1.21.1", motd: PERSIAN, players: { online: 3, max: 20 } },
};
// The catalogue: results with unbroken titles and a long unbroken author, a project with an unbroken
// title, and builds with version numbers far longer than a row.
const AUTHOR = "An_Author_Name_Of_Thirty_Nine_Character";
const VERSION = `${"1.0.0+build.".repeat(6)}${"a1b2c3d4e5".repeat(8)}`;
const hit = (project_id, title, description) => ({
  project_id, slug: project_id, title, description, categories: ["fabric", "optimization"], display_categories: [], project_type: "mod",
  downloads: 12_345_678, follows: 23_456, icon_url: null, author: AUTHOR, date_modified: "2024-05-01T10:00:00Z",
  client_side: "required", server_side: "optional",
});
const build = (id, version_number) => ({
  id, project_id: "p3", name: version_number, version_number, version_type: "release", loaders: ["fabric", "quilt"],
  game_versions: ["1.21.1", "1.21"], dependencies: [], files: [], date_published: "2024-05-01T10:00:00Z", offline: id === "v1", content_kind: "mod",
});
const catalogue = {
  modrinth_discover: { hits: [hit("p1", LATIN, PERSIAN), hit("p3", WORD, WORD), hit("p2", PERSIAN, LATIN)], offset: 0, limit: 20, total_hits: 3 },
  modrinth_search: { hits: [hit("p1", LATIN, PERSIAN), hit("p3", WORD, WORD), hit("p2", PERSIAN, LATIN)], offset: 0, limit: 20, total_hits: 3 },
  modrinth_categories: [{ name: "optimization", project_type: "mod", header: "categories" }],
  modrinth_loaders: ["fabric", "quilt"],
  modrinth_game_versions: ["1.21.1", "1.21"],
  modrinth_project: {
    id: "p3", slug: "p3", title: WORD, icon_url: null, project_type: "mod", description: `${WORD} ${PERSIAN}`, body: LATIN,
    categories: ["optimization"], additional_categories: [], downloads: 12_345_678, followers: 1_250, game_versions: ["1.21", "1.21.1"],
    loaders: ["fabric", "quilt"], client_side: "required", server_side: "optional", issues_url: null, source_url: null, wiki_url: null,
    discord_url: null, gallery: [],
  },
  modrinth_project_versions: [build("v1", VERSION), build("v2", "0.6.0-beta.2"), build("v3", WORD)],
};

// Persian inside monospace texts: a log line, a game's console line, the Java and store paths.
const PERSIAN_LOG = "[12:00:02] [Render thread/INFO]: [CHAT] <Steve> سلام به همه، سایه‌زن‌ها روشن شد";
const PERSIAN_CONSOLE = "[12:00:03] [Server thread/INFO]: جهان «دنیای تازه» آماده شد";
const PERSIAN_PATH = "/home/کاربر/بازی‌ها/جاوا";

const entry = (name, is_dir, size = null) => ({ name, is_dir, size: is_dir ? null : size, items: is_dir ? 4 : null, modified: 1734000000, created: 1733000000 });

const answers = {
  ...records,
  list_versions: [{ id: "1.21.1", type: "release", released: "2024-08-08" }],
  is_installed: true,
  list_instances: instances,
  list_accounts: [
    { username: "Steve", uuid: "8667ba71b85a4004af54457a9734eed7", origin: "offline", server: null, expires_at: null },
    { username: "Alex_The_Builder", uuid: "ec561538f3fd461daff5086b22154bce", origin: "yggdrasil",
      server: `https://${WORD.toLowerCase()}.auth.example/api/yggdrasil`, expires_at: null },
  ],
  launcher_public_servers: [publicServer(1, LATIN), publicServer(2, PERSIAN), publicServer(3, WORD)],
  launcher_partners: [],
  nuvra_account: { user_id: "u1", name: PERSIAN, email: "someone@nuvra.example" },
  nuvra_servers: [hosted(7, LATIN), hosted(8, PERSIAN), hosted(9, WORD)],
  nuvra_server_detail: detail,
  modrinth_installed: {
    byArg: "kind",
    values: {
      mod: [pack(`${WORD}-1.0.0+build.1234567890.jar`, "p1", "1.0.0+build.1234567890-fabric-1.21.1"), pack("lithium.jar.disabled", "p2", "0.14.3"),
        pack(`${PERSIAN}.jar`), pack("handmade.jar")],
      resourcepack: [pack(`${LATIN}.zip`, "p3", "1.21")],
      shader: [],
      datapack: [pack(`${WORD}.zip`, "p4", "2.5.5")],
    },
  },
  modrinth_shader_support: true,
  modrinth_projects: [
    { id: "p1", title: LATIN, icon_url: null },
    { id: "p2", title: PERSIAN, icon_url: null },
    { id: "p3", title: WORD, icon_url: null },
    { id: "p4", title: PERSIAN, icon_url: null },
  ],
  list_worlds: [
    { id: "w1", name: PERSIAN, game: "1.21.1", modified_at: 1734000000, datapack_count: 2, supports_datapacks: true },
    { id: "w2", name: WORD, game: "1.21.1", modified_at: 1734000000, datapack_count: 0, supports_datapacks: true },
    { id: "w3", name: LATIN, game: "1.12.2", modified_at: 1600000000, datapack_count: 0, supports_datapacks: false },
  ],
  world_datapacks: [pack(`${LATIN}.zip`), pack(`${PERSIAN}.zip.disabled`)],
  instance_files: {
    byArg: "path",
    values: {
      "": [entry(WORD, true), entry(PERSIAN, true), entry("logs", true), entry(`${LATIN}.txt`, false, 5321), entry(`${PERSIAN}.json`, false, 2048)],
      logs: [entry(`${WORD}.log`, false, 18211), entry(`${PERSIAN}.log`, false, 4096), entry("latest.log", false, 100)],
    },
  },
  instance_file_tail: ["[12:00:01] [main/INFO]: Loading Minecraft 1.21.1", PERSIAN_LOG].join("\n"),
  list_java: [{ path: `${PERSIAN_PATH}/jdk-21/bin/java`, major: 21, banner: "OpenJDK 21.0.5" }],
  get_settings: { ...records.get_settings, javaPaths: { 17: `${PERSIAN_PATH}/jdk-17/bin/java` } },
  store_stats: { files: 1234, bytes: 5 * 1024 ** 3, root: `${PERSIAN_PATH}/داده‌های نوورا/store` },
  ...catalogue,
};

// What shows of an element: its box cut by every box around it that clips, and by the window.
const MEASURE = `
  window.__shown = (el, r = el.getBoundingClientRect()) => {
    let { left, right, top, bottom } = r;
    // The document's own boxes clip only at the window's edge, taken below.
    for (let e = el.parentElement; e && e !== document.body; e = e.parentElement) {
      const s = getComputedStyle(e);
      if ((s.overflowX === "visible" && s.overflowY === "visible") || s.display === "contents") continue;
      const c = e.getBoundingClientRect();
      const inner = { left: c.left + e.clientLeft, top: c.top + e.clientTop };
      inner.right = inner.left + e.clientWidth;
      inner.bottom = inner.top + e.clientHeight;
      if (s.overflowX !== "visible") { left = Math.max(left, inner.left); right = Math.min(right, inner.right); }
      if (s.overflowY !== "visible") { top = Math.max(top, inner.top); bottom = Math.min(bottom, inner.bottom); }
    }
    left = Math.max(left, 0); top = Math.max(top, 0);
    right = Math.min(right, innerWidth); bottom = Math.min(bottom, innerHeight);
    return { left, right, top, bottom };
  };
`;

// Every row that `selector` finds, brought into view one by one: its controls must show whole and lie
// inside what shows of the row; a text of the row must end inside it. Rows of a strip that scrolls
// sideways by design are scrolled to; any other row must fit its scroller's width as it stands.
async function rowFaults(page, where, selector) {
  return page.evaluate(
    ({ where, selector }) => {
      const out = [];
      const rows = [...document.querySelectorAll(selector)];
      if (rows.length === 0) out.push(`${where}: no ${selector} on the page`);
      const strips = "[data-testid=public-row], [data-testid=partners-row]";
      for (const [i, row] of rows.entries()) {
        // Brought into view from top to bottom only, unless in a strip: a page that has to be scrolled
        // sideways to reach a row's controls keeps them out of reach.
        const across = [];
        for (let e = row.parentElement; e; e = e.parentElement) across.push([e, e.scrollLeft]);
        row.scrollIntoView({ block: "nearest", inline: "nearest", behavior: "instant" });
        if (!row.closest(strips)) for (const [e, left] of across) e.scrollLeft = left;
        const name = `${where} ${selector} #${i}`;
        const box = row.getBoundingClientRect();
        const shown = window.__shown(row);
        const inside = (r, b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
        // Outside a strip that scrolls sideways, the row itself fits across what shows of it.
        if (!row.closest(strips) && (shown.left > box.left + 0.5 || shown.right < box.right - 0.5))
          out.push(`${name}: the row is ${Math.round(box.right - box.left)} px wide, ${Math.round(shown.right - shown.left)} px of it show`);
        const controls = row.querySelectorAll("button, a[href], input, textarea, [role=switch], [role=checkbox], [role=combobox]");
        for (const c of controls) {
          const r = c.getBoundingClientRect();
          if (r.width === 0 && r.height === 0) continue;
          const label = c.getAttribute("aria-label") ?? c.dataset.testid ?? c.textContent.trim().slice(0, 16);
          if (!inside(r, box)) out.push(`${name}: control "${label}" lies ${Math.round(r.left - box.left)}..${Math.round(r.right - box.right)} px past the row`);
          else if (!inside(r, shown)) out.push(`${name}: control "${label}" is cut off (shows ${Math.round(shown.left)}..${Math.round(shown.right)} × ${Math.round(shown.top)}..${Math.round(shown.bottom)}, is ${Math.round(r.left)}..${Math.round(r.right)} × ${Math.round(r.top)}..${Math.round(r.bottom)})`);
        }
        // Texts: what shows of each must stay inside its own box (over nothing beside it, an icon or
        // a button) and inside the row.
        for (const el of row.querySelectorAll("*")) {
          if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) continue;
          const own = el.getBoundingClientRect();
          const s = window.__shown(el);
          if (s.right <= s.left || s.bottom <= s.top) continue;
          const range = document.createRange();
          range.selectNodeContents(el);
          // What shows of the text: cut by the boxes around that clip, and by its own when it clips.
          const clips = getComputedStyle(el).overflowX !== "visible";
          const drawn = window.__shown(el, range.getBoundingClientRect());
          if (clips) Object.assign(drawn, { left: Math.max(drawn.left, own.left), right: Math.min(drawn.right, own.right) });
          if (drawn.right <= drawn.left || drawn.bottom <= drawn.top) continue;
          const across = (b) => ({ left: b.left, right: b.right, top: -Infinity, bottom: Infinity });
          if (!inside(drawn, across(box))) out.push(`${name}: the text "${el.textContent.trim().slice(0, 16)}" is drawn past the row`);
          else if (!inside(drawn, across(own))) out.push(`${name}: the text "${el.textContent.trim().slice(0, 16)}" runs out of its own box`);
        }
      }
      return out;
    },
    { where, selector },
  );
}

// Persian runs of monospace texts (their own text, a placeholder or a value) that are not drawn in the
// interface's Persian face: each run of Arabic-script letters and joiners is measured in the element's
// font and in the interface's font at the same size and weight. Drawn by the monospace face, or by a
// fallback that spaces letters at cell width and leaves them unjoined, the two differ.
async function persianInMonospace(page, where) {
  return page.evaluate(async (where) => {
    const runs = /[\u0600-\u06FF\u0750-\u077F\u08A0-\u08FF\uFB50-\uFDFF\uFE70-\uFEFF\u200C\u200D]+/g;
    const sans = getComputedStyle(document.documentElement).getPropertyValue("--app-font-sans").trim();
    const canvas = document.createElement("canvas").getContext("2d");
    const width = async (font, text) => {
      await document.fonts.load(font, text);
      canvas.font = font;
      return canvas.measureText(text).width;
    };
    const out = [];
    const seen = [];
    for (const el of document.querySelectorAll("body *")) {
      const s = getComputedStyle(el);
      if (!/\bmonospace\b/.test(s.fontFamily)) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("");
      const text = [own, el.getAttribute("placeholder") ?? "", "value" in el && typeof el.value === "string" ? el.value : ""].join(" ");
      const name = `${where}: ${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ""}`;
      for (const [run] of text.matchAll(runs)) {
        if (!/[^\u200C\u200D]/.test(run)) continue;
        seen.push(el.dataset.testid ?? el.tagName.toLowerCase());
        const face = `${s.fontStyle} ${s.fontWeight} ${s.fontSize}`;
        const [drawn, persian] = [await width(`${face} ${s.fontFamily}`, run), await width(`${face} ${sans}`, run)];
        if (Math.abs(drawn - persian) > 0.5) out.push(`${name} draws "${run}" ${drawn.toFixed(1)} px wide, ${persian.toFixed(1)} px in the Persian face`);
      }
    }
    return { out, seen };
  }, where);
}

// Everything that scrolls sideways (the document too), but for the home page's strips that do so by
// design: an unbroken name that runs out of its row makes its scroller wider than it is.
async function sidewaysScrollers(page, where) {
  return page.evaluate((where) => {
    const strips = "[data-testid=public-row], [data-testid=partners-row]";
    const out = [];
    for (const el of [document.scrollingElement, ...document.querySelectorAll("body *")]) {
      const x = getComputedStyle(el).overflowX;
      if (el !== document.scrollingElement && x !== "auto" && x !== "scroll") continue;
      if (el.matches(strips)) continue;
      if (el.scrollWidth > el.clientWidth + 1)
        out.push(`${where}: ${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ""} scrolls ${el.scrollWidth - el.clientWidth} px sideways`);
    }
    return out;
  }, where);
}

async function frame({ lang, width }) {
  const { context, page } = await openPage(browser, app.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": lang === "fa" ? "dark" : "light" },
    colorScheme: lang === "fa" ? "dark" : "light",
    answers,
  });
  await page.addInitScript(MEASURE);
  await page.setViewportSize({ width, height: 760 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(app.url);
  await page.getByTestId("wordmark").waitFor();
  return { context, page, errors };
}

const closeDialog = async (page) => {
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
};

describe("rows keep their controls in reach", () => {
  for (const lang of ["fa", "en"]) {
    for (const width of [900, 1100, 1366]) {
      test(`every list and table at ${width} px (${lang})`, async () => {
        const { context, page, errors } = await frame({ lang, width });
        const faults = [];
        // The monospace texts whose Persian runs were measured.
        const measured = new Set();
        const monospace = async (where) => {
          const { out, seen } = await persianInMonospace(page, where);
          faults.push(...out);
          for (const id of seen) measured.add(id);
        };
        const check = async (where, ...selectors) => {
          await still(page);
          for (const s of selectors) faults.push(...(await rowFaults(page, where, s)));
          faults.push(...(await sidewaysScrollers(page, where)));
          if (lang === "fa") await monospace(where);
          await shot(page, `rows-${where}-${width}-${lang}`);
        };

        await page.getByTestId("public-card").first().waitFor();
        await page.getByTestId("strip-row").first().waitFor();
        await check("home", "[data-testid=public-card]", "[data-testid=strip-row]");
        // A public server's details, and the connect dialog it leads to.
        await page.getByTestId("public-card").first().locator("button").first().click();
        await page.getByTestId("public-dialog").waitFor();
        await check("public-dialog");
        await page.getByTestId("public-dialog-connect").click();
        await page.getByTestId("connect-entry").first().waitFor();
        await check("connect", "[data-testid=connect-entry]");
        await closeDialog(page);
        await page.getByTestId("home-manage-accounts").click();
        await page.getByTestId("account-row").first().waitFor();
        await check("accounts", "[data-testid=account-row]");
        await closeDialog(page);

        await page.getByTestId("nav-servers").click();
        await page.getByTestId("server-card").first().waitFor();
        await check("servers", "[data-testid=server-card]");

        await page.getByTestId("nav-instances").click();
        await page.getByTestId("instance-card").first().waitFor();
        await check("instances", "[data-testid=instance-card]");
        await page.getByTestId("instance-card").first().getByTestId("instance-name").click();
        await page.getByTestId("instance-page").waitFor();
        await page.getByTestId("content-row").first().waitFor();
        await check("content", "[data-testid=content-row]");
        // The same results in the instance's own browser, under its long name.
        await page.getByTestId("content-browse").click();
        await page.getByTestId("hit-p3").waitFor();
        await check("browser", "[data-testid^=hit-]:is(li)", "[data-testid=browser-heading]");
        await page.getByTestId("browser-back").click();
        await page.getByTestId("content-row").first().waitFor();
        await page.locator('[data-testid=instance-tab][data-tab="worlds"]').click();
        await page.getByTestId("world").first().waitFor();
        await check("worlds", "[data-testid=world]");
        await page.getByTestId("world").first().click();
        await page.getByTestId("world-pack").first().waitFor();
        await check("datapacks", "[data-testid=world-pack]", "[data-testid=world-offer]");
        await page.locator('[data-testid=instance-tab][data-tab="files"]').click();
        await page.getByTestId("files-row").first().waitFor();
        await check("files", "[data-testid=files-row]");
        await page.locator('[data-testid=instance-tab][data-tab="logs"]').click();
        await page.getByTestId("logs-file").first().click();
        await page.getByTestId("logs-text").waitFor();
        await check("logs", "[data-testid=logs-file]");
        // The game's console, with a line in Persian.
        await page.evaluate((line) => window.__fake.emit("game:log", line), PERSIAN_CONSOLE);
        await page.getByTestId("console-toggle").click();
        await page.getByTestId("console-lines").filter({ hasText: PERSIAN_CONSOLE }).waitFor();
        await check("console");
        await page.getByTestId("console-toggle").click();
        await page.getByTestId("console").waitFor({ state: "detached" });

        // The create dialog and the catalogue, for the monospace check.
        await page.getByTestId("nav-create").click();
        await page.getByTestId("create-dialog").waitFor();
        await check("create");
        await closeDialog(page);
        // The catalogue: its results, a project's header and its versions.
        await page.getByTestId("nav-discover").click();
        await page.getByTestId("discover-page").waitFor();
        await page.getByTestId("hit-p3").waitFor();
        await check("discover", "[data-testid^=hit-]:is(li)");
        await page.getByTestId("hit-p3").locator("button").first().click();
        await page.getByTestId("project-header").waitFor();
        await check("project", "[data-testid=project-header]");
        await page.getByTestId("tab-versions").click();
        await page.getByTestId("version-row").first().waitFor();
        await check("versions", "[data-testid=version-row]");
        // The settings, every section, for the monospace check.
        await page.getByTestId("nav-settings").click();
        await page.getByTestId("settings-dialog").waitFor();
        for (const section of await page.locator("[data-testid^=settings-section-]").evaluateAll((els) => els.map((e) => e.dataset.testid))) {
          await page.getByTestId(section).click();
          await still(page);
          faults.push(...(await sidewaysScrollers(page, section)));
          if (lang === "fa") await monospace(section);
        }
        await closeDialog(page);
        assert.deepEqual(faults, []);
        if (lang === "fa")
          assert.deepEqual(
            ["logs-text", "console-lines", "java-path-17", "java-path-21", "settings-store-root"].filter((id) => !measured.has(id)),
            [],
            "every monospace text with Persian in it was measured",
          );
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});

describe("the install dialog's rows keep their controls in reach", () => {
  const fit = [
    { id: 1, name: PERSIAN, game: "1.21.1", loader: "fabric", installed: false, status: "ok" },
    { id: 2, name: WORD, game: "1.21.1", loader: "fabric", installed: true, status: "ok" },
    { id: 3, name: LATIN, game: "1.20.4", loader: "neoforge", installed: false, status: "incompatible", reason: `${PERSIAN} ${WORD}` },
  ];
  for (const lang of ["fa", "en"]) {
    test(`at 900, 1100 and 1366 px (${lang})`, async () => {
      const { context, page } = await openPage(browser, pages.url, {
        storage: { "nuvra.lang": lang, "nuvra.theme": "dark" },
        answers: { ...records, modrinth_instance_fit: fit, modrinth_plan: [], modrinth_install: [] },
      });
      await page.addInitScript(MEASURE);
      const hit = { project_id: "p1", title: LATIN };
      await page.goto(`${pages.url}harness.html?fixture=${encodeURIComponent(JSON.stringify({ screen: "InstallDialog", props: { hit } }))}`);
      const faults = [];
      for (const width of [900, 1100, 1366]) {
        await page.setViewportSize({ width, height: 760 });
        await page.getByTestId("fit-1").waitFor();
        await still(page);
        faults.push(...(await rowFaults(page, `${width} px`, "[data-testid^=fit-]:is(li)")));
        if (lang === "fa") faults.push(...(await persianInMonospace(page, `${width} px`)).out);
      }
      assert.deepEqual(faults, []);
      await context.close();
    });
  }
});
