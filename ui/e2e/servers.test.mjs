// The home page and the servers page in headless Chromium through the harness page, against the fake
// native side. NUVRA_UI_SHOTS=DIR keeps screenshots there (fa/en x light/dark).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, settled, shot as shotOf, testPages, until } from "./harness.mjs";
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

const status = (online) => ({ online, players: { online: online ? 12 : 0, max: 100, list: [] }, version: "1.21", motd: "Welcome", checkedAt: "t" });
const publicServers = Array.from({ length: 6 }, (_, i) => ({
  id: i + 1, slug: `s${i}`, name: ["SkyBlock", "BedWars", "Survival", "Parkour", "Creative", "PvP"][i],
  shortDescription: i === 1 ? null : "Islands in the sky", description: "Line one\nLine two", iconUrl: null, bannerUrl: null,
  address: `play${i}.nuvra.example:25565`, gameVersion: "1.21.1", loader: "paper", accentColor: i === 0 ? "#7c3aed" : "red;background:url(x)",
  status: status(i !== 2),
}));
const partners = Array.from({ length: 16 }, (_, i) => ({
  id: i + 1, slug: `p${i}`, name: `Partner ${i + 1}`, kind: ["streamer", "youtuber", "both"][i % 3], tagline: null, avatarUrl: null,
  coverUrl: null, primaryUrl: `https://p${i}.example`, links: [], accentColor: i === 3 ? "#16a34a" : null,
  live: i === 1 ? { platform: "twitch", status: "live", url: "https://live.example/2", checkedAt: "t" } : null,
}));
const plan = { title: "Starter", memory: 4096, disk: 20480, cpu: 200 };
const hosted = [
  { id: 7, name: "Lobby", status: "", pelicanIdentifier: null, loader: "fabric", joinable: true, image: null,
    game: { name: "Fabric", modLoader: "fabric", mapEdition: "java", image: null, tag: null }, plan },
  { id: 8, name: "Build world", status: "", pelicanIdentifier: null, loader: null, joinable: true, image: null,
    game: { name: "Vanilla", modLoader: null, mapEdition: "java", image: null, tag: null }, plan },
  { id: 9, name: "Old realm", status: "SUSPENDED", pelicanIdentifier: null, loader: "paper", joinable: false, image: null,
    game: { name: "Paper", modLoader: null, mapEdition: "bedrock", image: null, tag: null }, plan },
];
const res = (state, over = {}) => ({ state, is_suspended: false, memory_bytes: 1.5 * 1024 ** 3, memory_limit_bytes: 0,
  cpu_absolute: 37.4, disk_bytes: 3 * 1024 ** 3, uptime: 90_061_000, ...over });
const details = {
  7: { res: res("running"), address: "lobby.nuvra.example", connect_address: "10.0.0.7:25565", game: "1.21.1",
    query: { online: true, version: "1.21.1", motd: "Welcome to the lobby", players: { online: 3, max: 20 } }, error: null },
  8: { res: res("offline"), address: "build.nuvra.example:25570", connect_address: "10.0.0.8:25570", game: "1.20.4", query: null, error: null },
  9: { res: res("offline", { is_suspended: true }), address: null, connect_address: null, game: null, query: null, error: null },
};

const answers = { ...records, launcher_public_servers: publicServers, launcher_partners: partners, nuvra_servers: hosted,
  nuvra_server_power: null, open_url: null };

async function harness(fixture, { lang = "en", theme = "dark", deferred = ["nuvra_server_detail"], clock = false } = {}) {
  const { context, page } = await openPage(browser, pages.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme }, colorScheme: theme, answers, deferred,
  });
  await page.addInitScript((f) => (window.__fixture = f), fixture);
  // The page's timers on a clock the test moves on (it runs on its own until paused).
  if (clock) await page.clock.install();
  await page.goto(pages.url + "harness.html");
  return { context, page };
}

// Answers every detail asked for so far, by its id.
async function answerDetails(page) {
  await page.evaluate((details) => {
    for (const c of window.__fake.calls) {
      if (c.name === "nuvra_server_detail" && window.__fake.pending().includes(c.id)) window.__fake.resolve(c.id, details[c.args.id]);
    }
  }, details);
}

const shot = (page, name) => shotOf(page, name, { fullPage: true });

const homeProps = {
  instances: records.list_instances, accounts: records.list_accounts, selected: records.list_instances[0],
  account: records.list_accounts[0], installed: { 1: true }, signedIn: true,
};

for (const lang of ["en", "fa"]) {
  test(`home in ${lang}: the rows scroll by 300 and 280 px physically`, async () => {
    const { context, page } = await harness({ screen: "HomePage", props: homeProps }, { lang });
    await page.getByTestId("public-card").first().waitFor();
    await page.getByTestId("partner").first().waitFor();
    for (const [strip, row, step] of [["public-strip", "public-row", 300], ["partners-strip", "partners-row", 280]]) {
      const el = page.getByTestId(row);
      const at = () => el.evaluate((e) => e.scrollLeft);
      // Snapping would move the row on to the next card start: measure the step itself.
      await el.evaluate((e) => (e.style.scrollSnapType = "none"));
      const start = await at();
      const buttons = page.getByTestId(strip);
      await buttons.getByTestId(lang === "en" ? "scroll-right" : "scroll-left").click();
      // A smooth scroll: wait until it has gone the step (a shorter one is reported below).
      await until(async () => Math.abs((await at()) - start) >= step, `${row} to scroll ${step} px`).catch(() => {});
      await settled(page);
      const moved = (await at()) - start;
      assert.equal(Math.abs(moved), step, `${row} moved ${moved}`);
      assert.equal(Math.sign(moved), lang === "en" ? 1 : -1);
    }
    // Live first, with the pill.
    assert.ok((await page.getByTestId("partner").first().getAttribute("aria-label")).startsWith("Partner 2 — "));
    assert.equal(await page.getByTestId("live-pill").count(), 1);
    await context.close();
  });
}

test("power: Start sends its signal, then the list is read again 1.5 s later", async () => {
  const { context, page } = await harness({ screen: "ServersPage", props: { signedIn: true } }, { clock: true });
  await page.getByTestId("server-card").first().waitFor();
  await answerDetails(page);
  const card = page.getByTestId("server-card").nth(1);
  // From here the page's time moves only when the test moves it.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
  await card.getByTestId("server-power").click();
  const calls = () => page.evaluate(() => window.__fake.calls.map((c) => ({ name: c.name, args: c.args })));
  const power = (await calls()).filter((c) => c.name === "nuvra_server_power");
  assert.deepEqual(power, [{ name: "nuvra_server_power", args: { id: 8, signal: "start" } }]);
  const reads = async () => (await calls()).filter((c) => c.name === "nuvra_servers").length;
  await page.clock.runFor(1499);
  assert.equal(await reads(), 1);
  await page.clock.runFor(1);
  await until(async () => (await reads()) === 2, "the second read of the list");
  await context.close();
});

test("screenshots: home, and the servers page signed out and with running, offline and suspended", async () => {
  for (const lang of ["fa", "en"]) {
    for (const theme of ["light", "dark"]) {
      let { context, page } = await harness({ screen: "HomePage", props: homeProps }, { lang, theme });
      await page.getByTestId("partner").first().waitFor();
      await page.getByTestId("strip-row").first().waitFor();
      await answerDetails(page);
      await page.getByText("1.21.1").first().waitFor();
      await page.setViewportSize({ width: 1100, height: 1500 });
      await shot(page, `home-${lang}-${theme}`);
      await context.close();

      ({ context, page } = await harness({ screen: "ServersPage", props: { signedIn: false } }, { lang, theme }));
      await page.getByTestId("servers-sign-in").waitFor();
      await shot(page, `servers-signed-out-${lang}-${theme}`);
      await context.close();

      ({ context, page } = await harness({ screen: "ServersPage", props: { signedIn: true } }, { lang, theme }));
      await page.getByTestId("server-card").first().waitFor();
      await answerDetails(page);
      await page.getByTestId("usage-meter").first().waitFor();
      const states = await page.getByTestId("server-status").allTextContents();
      assert.equal(states.length, 3);
      await page.setViewportSize({ width: 1100, height: 1100 });
      await shot(page, `servers-${lang}-${theme}`);
      await context.close();
    }
  }
});

// The bee's drawing as it stands: the transforms of its layers.
const beeFrame = (page) => page.getByTestId("bee").evaluate((e) => e.innerHTML);
const beeChanged = (page, from) =>
  page.waitForFunction((from) => document.querySelector("[data-testid=bee]").innerHTML !== from, from);

// The servers page with its bee drawn; under reduced motion the bee shows its last frame at once.
async function beePage(reduced) {
  const { context, page } = await openPage(browser, pages.url, { storage: { "nuvra.lang": "en" }, answers });
  const scripts = [];
  page.on("request", (r) => r.resourceType() === "script" && scripts.push(new URL(r.url()).pathname));
  if (reduced) await page.emulateMedia({ reducedMotion: "reduce" });
  await page.addInitScript(() => (window.__fixture = { screen: "ServersPage", props: { signedIn: true } }));
  await page.goto(pages.url + "harness.html");
  await page.locator("[data-testid=bee] svg").waitFor();
  return { context, page, scripts };
}

// The bee's box says where it stands: "playing", or "rest" once played through (or still).
const beeAt = (page, state) => page.locator(`[data-testid=bee][data-state=${state}]`).waitFor();

for (const reduced of [false, true]) {
  test(`the bee ${reduced ? "stays still under reduced motion" : "plays once and again on pointer enter"}`, async () => {
    const { context, page, scripts } = await beePage(reduced);
    assert.ok(scripts.some((s) => /\/BeeAnimation-[^/]*\.js$/.test(s)), `the bee is a file of its own: ${scripts}`);
    assert.equal(await page.getByTestId("bee").getAttribute("aria-hidden"), "true");
    if (!reduced) await beeChanged(page, await beeFrame(page));
    await beeAt(page, "rest");
    // At rest (played once, or still from the start), frames go by and the drawing stays.
    const rest = await beeFrame(page);
    await settled(page, 10);
    assert.equal(await beeFrame(page), rest, "played once, then at rest");
    // One pointer enter, made once the bee is at rest.
    await page.mouse.move(0, 0);
    await page.getByTestId("server-promo").hover();
    if (reduced) {
      await settled(page, 10);
      assert.equal(await beeFrame(page), rest, "still after a pointer enter");
      assert.equal(await page.getByTestId("bee").getAttribute("data-state"), "rest");
    } else {
      await beeChanged(page, rest);
      await beeAt(page, "rest");
    }
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await context.close();
  });
}

test("the launch bar's choices go to the frame by id and account key", async () => {
  const accounts = [...records.list_accounts, { username: "Alex", uuid: "a", origin: "yggdrasil", server: "https://y.example", expires_at: null }];
  const { context, page } = await harness({ screen: "HomePage", props: { ...homeProps, accounts, signedIn: false } });
  await page.getByTestId("home-instance").click();
  await page.getByRole("option", { name: /Vanilla/ }).click();
  await page.getByTestId("home-account").click();
  await page.getByRole("option", { name: /Alex/ }).click();
  await page.getByTestId("public-connect").first().click();
  await page.getByTestId("home-play").click();
  const calls = await page.evaluate(() => window.__calls.map(([name, arg, ...rest]) => [name, arg?.id ?? arg?.username ?? arg, ...rest]));
  assert.deepEqual(calls, [
    ["onSelectInstance", 2],
    ["onSelectAccount", "Alex"],
    ["onConnect", "play0.nuvra.example:25565", "1.21.1", "paper", "SkyBlock"],
    ["onPlay", 1],
  ]);
  await context.close();
});
