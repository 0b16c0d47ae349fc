// The instances page, its dialogs and the play, join, stop and delete flows in headless Chromium, on the
// harness's stand-in frame over the fake native side (answers deferred where the order matters).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, settled, shot, still, testPages } from "./harness.mjs";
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

const DAY = 86400;
const NOW = Math.floor(Date.now() / 1000);
const instance = (id, name, game, loader, loader_version = null, last_played = null) => ({
  id, name, game, loader, loader_version, dir: `/data/instances/${name}`, created_at: 1733000000, last_played,
});
const three = [
  instance(1, "Survival", "1.20.1", "fabric", "0.16.9", NOW - DAY),
  instance(2, "Modded", "1.20.1", "forge", "47.3.0"),
  instance(3, "Old times", "1.19.2", "forge", "43.4.0", NOW),
];
const versions = [
  { id: "24w14a", type: "snapshot", released: "2024-04-03" },
  { id: "1.21.4", type: "release", released: "2024-12-03" },
  { id: "1.20.1", type: "release", released: "2023-06-12" },
  { id: "1.19.2", type: "release", released: "2022-08-05" },
];
const lobby = { address: "play.example.org:25565", gameVersion: "1.20.1", loader: "forge", name: "Lobby" };
const base = {
  ...records,
  list_versions: versions,
  list_instances: three,
  is_installed: true,
  list_java: [],
  loader_game_versions: ["1.21.4", "1.20.1", "1.19.2"],
  list_loaders: ["0.16.9", "0.16.5"],
  install: { cached: 10, fetched: 0, bytes: 0, failures: [] },
  launch: "offline",
  stop_game: null,
  delete_instance: null,
};

async function frame({ answers = {}, deferred = [], servers = [lobby], lang = "en", theme = "dark" } = {}) {
  const { context, page } = await openPage(browser, pages.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme },
    colorScheme: theme,
    answers: { ...base, ...answers },
    deferred,
  });
  await page.addInitScript((f) => (window.__fixture = f), { screen: "FlowsFrame", props: { servers } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(pages.url + "harness.html");
  await page.getByTestId("instances-page").waitFor();
  return { context, page, errors };
}

const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name);
const settle = (page, how, name, value) =>
  page.evaluate(
    ({ how, name, value }) => {
      const id = window.__fake.calls.find((c) => c.name === name && window.__fake.pending().includes(c.id))?.id;
      if (id === undefined) throw new Error(`no pending ${name}`);
      window.__fake[how](id, value);
    },
    { how, name, value },
  );
const waitPending = (page, name) =>
  page.waitForFunction((n) => window.__fake.calls.some((c) => c.name === n && window.__fake.pending().includes(c.id)), name);

describe("instances page", () => {
  test("three columns of cards, Checking… until the flags answer, and the create tile", async () => {
    const { context, page, errors } = await frame({ deferred: ["is_installed"] });
    const plays = page.getByTestId("instance-play");
    await plays.first().waitFor();
    assert.deepEqual(await plays.allTextContents(), ["Checking…", "Checking…", "Checking…"]);
    const xs = new Set();
    for (const card of await page.getByTestId("instance-card").all()) xs.add(Math.round((await card.boundingBox()).x));
    assert.equal(xs.size, 3, "three columns at 1100 px");
    for (let i = 0; i < 3; i++) await waitPending(page, "is_installed").then(() => settle(page, "resolve", "is_installed", i !== 1));
    await page.waitForFunction(() => !document.body.textContent.includes("Checking…"));
    assert.deepEqual(await plays.allTextContents(), ["Play", "Install & play", "Play"]);
    await page.getByTestId("instances-create-tile").waitFor();
    await page.setViewportSize({ width: 500, height: 720 });
    const narrow = new Set();
    for (const card of await page.getByTestId("instance-card").all()) narrow.add(Math.round((await card.boundingBox()).x));
    assert.equal(narrow.size, 1, "one column at 500 px");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a card's delete asks first; a failing delete keeps the dialog, which cannot be dismissed while it runs", async () => {
    const { context, page } = await frame({ deferred: ["delete_instance"] });
    await page.getByTestId("instance-forget").nth(1).click();
    const dialog = page.getByTestId("delete-dialog");
    await dialog.getByText("Delete Modded?").waitFor();
    await page.getByTestId("delete-confirm").click();
    await waitPending(page, "delete_instance");
    assert.equal(await page.getByTestId("delete-confirm").textContent(), "Deleting…");
    assert.equal(await page.getByTestId("delete-cancel").isDisabled(), true);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 700);
    assert.equal(await dialog.isVisible(), true, "still open while deleting");
    await settle(page, "reject", "delete_instance", "deleting /data/instances/Modded: busy");
    await page.getByTestId("banner").getByText("deleting /data/instances/Modded: busy").waitFor();
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await page.getByTestId("delete-confirm").isEnabled(), true);
    await page.getByTestId("delete-cancel").click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("instance-page").count(), 0, "the card did not open");
    await context.close();
  });

  test("while a game runs, a press on a card's disabled Play or Delete does nothing, the card around them still opens", async () => {
    const { context, page } = await frame();
    await page.getByTestId("instance-play").first().click();
    await page.getByTestId("stop-button").waitFor();
    const card = page.getByTestId("instance-card").nth(1);
    for (const id of ["instance-forget", "instance-play"]) {
      const button = card.getByTestId(id);
      assert.equal(await button.isDisabled(), true, `${id} is disabled while the game runs`);
      // Pressed where a user would: at its middle, whatever it lets through.
      const box = await button.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.click(box.x + 3, box.y + box.height / 2);
      await settled(page);
      assert.equal(await page.getByTestId("instance-page").count(), 0, `a press on the disabled ${id} opened the instance`);
    }
    assert.equal(await page.getByTestId("delete-dialog").count(), 0, "no delete was asked for");
    assert.equal((await calls(page, "launch")).length, 1, "only the first game was launched");
    // The card itself still opens.
    await card.getByTestId("instance-name").click();
    await page.getByTestId("instance-page").waitFor();
    await context.close();
  });

  test("deleting the open instance returns to the page it was opened from", async () => {
    const { context, page } = await frame();
    await page.getByTestId("instance-card").nth(2).click();
    await page.getByTestId("instance-page").waitFor();
    await page.getByTestId("instance-page-forget").click();
    await page.evaluate(() => window.__fake.answer("list_instances", []));
    await page.getByTestId("delete-confirm").click();
    await page.getByTestId("instances-page").waitFor();
    assert.deepEqual((await calls(page, "delete_instance")).map((c) => c.args), [{ id: 3 }]);
    await page.getByText("None yet.", { exact: false }).waitFor();
    await context.close();
  });
});

describe("create-instance dialog", () => {
  test("custom setup with a loader: builds looked up, the default name, create, the list reloaded", async () => {
    const { context, page } = await frame({ deferred: ["list_loaders", "create_instance"] });
    await page.getByTestId("instances-create").click();
    const dialog = page.getByTestId("create-dialog");
    await dialog.getByText("Choose instance type").waitFor();
    await dialog.getByText("Custom setup").click();
    assert.equal(await page.getByTestId("create-submit").isEnabled(), true, "vanilla needs no build");
    await page.getByTestId("create-loader").click();
    await page.getByRole("option", { name: "Fabric" }).click();
    await waitPending(page, "list_loaders");
    await dialog.getByText("Looking up builds for 1.21.4…").waitFor();
    assert.equal(await page.getByTestId("create-submit").isDisabled(), true);
    await settle(page, "resolve", "list_loaders", ["0.16.9", "0.16.5"]);
    await dialog.getByText("(2 available)").waitFor();
    assert.equal(await page.getByTestId("create-name").getAttribute("placeholder"), "Fabric 1.21.4");
    await page.getByTestId("create-submit").click();
    await waitPending(page, "create_instance");
    assert.equal(await page.getByTestId("create-submit").textContent(), "Creating…");
    assert.deepEqual((await calls(page, "create_instance")).map((c) => c.args), [
      { name: "Fabric 1.21.4", game: "1.21.4", loader: "fabric", loaderVersion: "0.16.9" },
    ]);
    await settle(page, "resolve", "create_instance", instance(9, "Fabric 1.21.4", "1.21.4", "fabric", "0.16.9"));
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === "list_instances").length === 2);
    await page.waitForFunction(() => document.querySelector("[data-testid=selected]").textContent === "9");
    await context.close();
  });
});

describe("flows", () => {
  test("join: the connect dialog ranks, the pick sends server_join and launches with the address", async () => {
    const { context, page } = await frame();
    await page.getByTestId("join-0").click();
    const dialog = page.getByTestId("connect-dialog");
    await dialog.getByText("Join Lobby").waitFor();
    assert.deepEqual(await page.getByTestId("connect-entry").evaluateAll((es) => es.map((e) => e.dataset.instance)), ["2", "1", "3"]);
    await page.getByTestId("connect-recommended").waitFor();
    await page.getByTestId("connect-entry").first().click();
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "launch"));
    const log = await calls(page);
    const names = log.map((c) => c.name);
    assert.ok(names.indexOf("track_event") < names.indexOf("launch"));
    assert.deepEqual(log.find((c) => c.name === "track_event" && c.args.name === "server_join").args.data, { loader: "forge", game: "1.20.1" });
    assert.deepEqual(log.find((c) => c.name === "launch").args, {
      spec: { game: "1.20.1", loader: "forge", loader_version: "47.3.0", name: "Modded" },
      playerName: "Steve", server: null, memoryMb: null, instanceId: 2, join: "play.example.org:25565",
    });
    await context.close();
  });

  test("the create dialog from the connect dialog: cancel brings it back, creating joins", async () => {
    const { context, page } = await frame({ answers: { create_instance: instance(7, "Forge 1.20.1", "1.20.1", "forge", "47.3.0") } });
    await page.getByTestId("join-0").click();
    await page.getByTestId("connect-create").click();
    const create = page.getByTestId("create-dialog");
    await create.getByText("Pick a loader and a game version.").waitFor();
    assert.equal(await page.getByTestId("create-loader").textContent(), "Forge");
    await page.getByTestId("create-cancel").click();
    await page.getByTestId("connect-dialog").getByText("Join Lobby").waitFor();
    await page.getByTestId("connect-create").click();
    await page.getByTestId("create-submit").click();
    await create.waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "launch"));
    assert.equal((await calls(page, "launch"))[0].args.instanceId, 7);
    assert.equal(await page.getByTestId("connect-dialog").count(), 0);
    await context.close();
  });

  // Long names in both scripts, the recommended one first; six make the list scroll.
  const LONG_EN = "English Survival Instance Name (Test 2) With A Long Tail Of Words";
  const LONG_FA = "سرور بقای نوورا با دنیای بزرگ و ماجراجویی‌های تازه برای همه";
  const longNamed = [
    instance(1, LONG_EN, "1.20.1", "forge", "47.3.0", NOW),
    instance(2, LONG_FA, "1.20.1", "fabric", "0.16.9"),
    instance(3, `${LONG_EN} ${LONG_EN}`, "1.19.2", "forge", "43.4.0"),
    instance(4, LONG_FA + " " + LONG_FA, "1.18.2", "fabric", "0.14.0"),
    instance(5, "Short", "1.20.1", "vanilla"),
    instance(6, LONG_EN.replaceAll(" ", ""), "1.16.5", "forge", "36.2.0"),
  ];
  for (const lang of ["en", "fa"]) {
    test(`the connect dialog keeps its rows inside and cuts long names at their end (${lang})`, async () => {
      const faults = [];
      for (const count of [3, 6]) {
        const { context, page } = await frame({ lang, theme: lang === "en" ? "light" : "dark", answers: { list_instances: longNamed.slice(0, count) } });
        for (const width of [900, 1366]) {
          await page.setViewportSize({ width, height: 800 });
          await page.getByTestId("join-0").click();
          const dialog = page.getByTestId("connect-dialog");
          await page.getByTestId("connect-recommended").waitFor();
          await page.getByTestId("connect-create").waitFor();
          await still(page);
          const found = await dialog.evaluate((d) => {
            const box = d.getBoundingClientRect();
            const out = [];
            const parts = d.querySelectorAll("[data-testid=connect-entry], [data-testid=connect-hint], [data-testid=connect-create], [data-testid=connect-recommended], [data-testid=connect-scroll]");
            for (const el of parts) {
              const r = el.getBoundingClientRect();
              if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(`${el.dataset.testid} ${Math.round(r.left - box.left)}..${Math.round(r.right - box.right)} past the dialog`);
            }
            for (const name of d.querySelectorAll("[data-testid=connect-name]")) {
              const entry = name.closest("[data-testid=connect-entry]").getBoundingClientRect();
              const n = name.getBoundingClientRect();
              if (n.left < entry.left - 0.5 || n.right > entry.right + 0.5) out.push(`${name.textContent.slice(0, 12)}: the name leaves its row`);
              if (name.scrollWidth > name.clientWidth + 1 && getComputedStyle(name).textOverflow !== "ellipsis") out.push(`${name.textContent.slice(0, 12)}: cut without an ellipsis`);
              // Its first letter is drawn inside its box: the beginning shows, the end is cut.
              const text = name.firstChild;
              const first = document.createRange();
              first.setStart(text, 0);
              first.setEnd(text, 1);
              const f = first.getBoundingClientRect();
              if (f.left < n.left - 0.5 || f.right > n.right + 0.5) out.push(`${name.textContent.slice(0, 12)}: its beginning is cut`);
            }
            const cut = [...d.querySelectorAll("[data-testid=connect-name]")].filter((n) => n.scrollWidth > n.clientWidth + 1).length;
            return { out, cut };
          });
          faults.push(...found.out.map((f) => `${count} instances, ${width} px: ${f}`));
          if (found.cut === 0) faults.push(`${count} instances, ${width} px: no long name is cut`);
          await shot(page, `connect-long-${count}-${width}-${lang}`);
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached" });
        }
        await context.close();
      }
      assert.deepEqual(faults, []);
    });
  }

  test("an invalid address only shows the banner", async () => {
    const { context, page } = await frame({ servers: [{ ...lobby, address: "-Djava.class.path=/tmp" }] });
    await page.getByTestId("join-0").click();
    await page.getByTestId("banner").getByText("invalid server address -Djava.class.path=/tmp").waitFor();
    const names = (await calls(page)).map((c) => c.name);
    assert.ok(!names.includes("create_instance") && !names.includes("launch"));
    await context.close();
  });

  test("Stop arms, then force-closes; the game's end takes the button away", async () => {
    const { context, page } = await frame();
    await page.getByTestId("instance-play").first().click();
    const stop = page.getByTestId("stop-button");
    await stop.waitFor();
    assert.equal(await stop.textContent(), "Stop");
    assert.equal(await stop.getAttribute("title"), "Force-closes the game. Anything since the last autosave is lost.");
    await stop.click();
    assert.equal(await stop.textContent(), "Force close?");
    assert.equal((await calls(page, "stop_game")).length, 0);
    await stop.click();
    assert.equal(await stop.textContent(), "Stop");
    assert.equal((await calls(page, "stop_game")).length, 1);
    await stop.click();
    await page.evaluate(() => window.__fake.emit("game:exit", 0));
    await stop.waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("status").textContent(), "idle");
    await context.close();
  });
});

describe("screenshots", () => {
  for (const lang of ["fa", "en"]) {
    for (const theme of ["light", "dark"]) {
      test(`${lang} ${theme}`, async () => {
        const tag = `${lang}-${theme}`;
        const empty = await frame({ lang, theme, answers: { list_instances: [] } });
        await shot(empty.page, `instances-empty-${tag}`);
        await empty.context.close();

        const { context, page } = await frame({ lang, theme, answers: { is_installed: false } });
        await page.getByTestId("instance-play").first().waitFor();
        await page.waitForFunction(() => !document.querySelector("[data-testid=instance-play]:disabled"));
        await shot(page, `instances-three-${tag}`);
        await page.getByTestId("instances-create").click();
        await page.getByTestId("create-dialog").waitFor();
        await shot(page, `create-choose-${tag}`);
        await page.getByTestId("create-dialog").locator("button").first().click();
        await page.getByTestId("create-loader").click();
        await page.getByRole("option", { name: "Fabric" }).click();
        await page.getByTestId("create-build").waitFor();
        await page.getByTestId("create-name").fill("Survival 2");
        await shot(page, `create-custom-${tag}`);
        await page.keyboard.press("Escape");
        await page.getByTestId("create-dialog").waitFor({ state: "detached" });
        await page.getByTestId("join-0").click();
        await page.getByTestId("connect-hint").waitFor();
        await shot(page, `connect-${tag}`);
        await page.keyboard.press("Escape");
        await page.getByTestId("connect-dialog").waitFor({ state: "detached" });
        await page.getByTestId("instance-forget").first().click();
        await page.getByTestId("delete-dialog").waitFor();
        await shot(page, `delete-${tag}`);
        await context.close();
      });
    }
  }
});
