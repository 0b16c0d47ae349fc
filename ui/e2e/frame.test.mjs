// The frame in headless Chromium with the fake native side: start-up calls, banner, events, console,
// install card, window controls, the accounts dialog and the account button.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, settled, shot, until } from "./harness.mjs";
import { errors, records } from "./fake-shell.mjs";

let server, browser;
before(async () => {
  server = await serve();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const START = ["nuvra_account", "track_event", "list_versions", "store_stats", "list_java", "ensure_starter_account", "list_instances"];
const answers = { ...records, list_versions: [], list_java: [], is_installed: true };

async function frame({ lang = "en", theme = "dark", inShell = false, extra = {}, deferred = [] } = {}) {
  const { context, page } = await openPage(browser, server.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme }, answers: { ...answers, ...extra }, deferred,
  });
  if (inShell) {
    // The shell's web view carries its message handler; the fake answers the window operations.
    await page.addInitScript(() => {
      window.webkit = { messageHandlers: { nuvra: {} } };
    });
  }
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(server.url);
  await page.getByTestId("wordmark").waitFor();
  return { context, page, pageErrors };
}

const calls = (page) => page.evaluate(() => window.__fake.calls.map((c) => c.name));
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);

describe("start-up", () => {
  test("seven calls go out before any answer; a rejected version list shows verbatim", async () => {
    const own = ["launcher_public_servers", "launcher_partners", "nuvra_sign_in_cancel", "plugin:updater|check"];
    const { context, page } = await frame({ deferred: [...START, "list_accounts", "is_installed", ...own] });
    await page.waitForFunction((n) => window.__fake.calls.length >= n, START.length + own.length);
    await settled(page);
    // The home page asks for its public servers and partners, the sign-in dialog cancels and the
    // update dialog checks (each on its own).
    const sent = (await calls(page)).filter((n) => !own.includes(n));
    assert.deepEqual(sent, START);
    assert.equal(await page.evaluate(() => window.__fake.pending().length), (await calls(page)).length);
    const [{ args }] = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "track_event"));
    assert.deepEqual(args, { name: "app_start", data: { language: "en" } });

    const id = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "list_versions").id);
    await page.evaluate((id) => window.__fake.reject(id, "version manifest: 503 Service Unavailable\nsecond line"), id);
    const banner = page.getByTestId("error-banner");
    await banner.waitFor();
    assert.equal(await banner.innerText(), "version manifest: 503 Service Unavailable\nsecond line");
    // list_accounts only after ensure_starter_account has answered, is_installed after list_instances.
    assert.equal((await calls(page)).includes("list_accounts"), false);
    await page.evaluate(() => {
      for (const c of window.__fake.calls.filter((c) => ["ensure_starter_account", "list_instances"].includes(c.name)))
        window.__fake.resolve(c.id, c.name === "list_instances" ? [{ id: 1, name: "Survival", game: "1.21.1", loader: "vanilla",
          loader_version: null, dir: "/d", created_at: 0, last_played: null }] : null);
    });
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "is_installed"));
    const check = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "is_installed").args);
    assert.deepEqual(check, { spec: { game: "1.21.1", loader: null, loader_version: null, name: "Survival" } });
    assert.ok((await calls(page)).includes("list_accounts"));
    await context.close();
  });
});

describe("first view", () => {
  // The chunks of later screens, closed dialogs and the promo's bee.
  const LATER = /\/(DiscoverPage|ServersPage|InstancesPage|InstancePage|SettingsDialog|UpdateDialog|BeeAnimation)-[^/]*\.js$/;

  test("later code waits until the first view is drawn in its fonts; a dialog opened before that comes at once", async () => {
    const { context, page } = await openPage(browser, server.url, {
      storage: { "nuvra.lang": "fa", "nuvra.theme": "dark" }, answers,
    });
    // The fonts are held back, so the first view stays undrawn in them.
    const held = [];
    let release = false;
    await page.route("**/*.woff2", (route) => void (release ? route.continue() : held.push(route)));
    const scripts = [];
    page.on("request", (r) => scripts.push(new URL(r.url()).pathname));
    // Not to the load event: fonts asked for before it hold it back, and these are held until later.
    await page.goto(server.url, { waitUntil: "commit" });
    await page.getByTestId("wordmark").waitFor();
    await page.getByTestId("server-promo").waitFor();
    await until(() => held.length > 0, "the first view to ask for its fonts");
    await settled(page, 10);
    assert.deepEqual(scripts.filter((s) => LATER.test(s)), []);
    assert.equal(await page.getByTestId("bee").count(), 0);
    assert.equal((await calls(page)).includes("plugin:updater|check"), false, "the update dialog is not there yet");
    assert.equal(await page.evaluate(() => document.fonts.status), "loading");

    // Settings asked for now: its code comes on demand and the dialog opens.
    await page.getByTestId("nav-settings").click();
    await page.getByRole("dialog").waitFor();
    await until(async () => scripts.some((s) => /\/SettingsDialog-/.test(s)), "the settings chunk");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    // The fonts come: then the rest follows, the bee and the update check with it.
    release = true;
    for (const route of held.splice(0)) await route.continue();
    for (const name of ["DiscoverPage", "ServersPage", "InstancesPage", "InstancePage", "UpdateDialog", "BeeAnimation"]) {
      await until(() => scripts.some((s) => s.includes(`/${name}-`)), `the ${name} chunk`);
    }
    await page.locator("[data-testid=bee] svg").waitFor();
    await until(async () => (await calls(page)).includes("plugin:updater|check"), "the update check");
    await context.close();
  });
});

describe("input", () => {
  const windowAnswers = {
    "plugin:window|is_maximized": false, "plugin:window|toggle_maximize": null, "plugin:window|start_dragging": null,
    "plugin:window|minimize": null, "plugin:window|close": null,
  };
  // A window whose interface code is held back, so only the entry page's inline script has run and
  // the page is empty; `release` lets the code come and waits until the frame takes input.
  async function heldFrame(lang, { inShell = true, extra = {} } = {}) {
    const { context, page } = await openPage(browser, server.url, {
      storage: { "nuvra.lang": lang, "nuvra.theme": "dark" }, answers: { ...answers, ...windowAnswers, ...extra },
    });
    if (inShell) {
      await page.addInitScript(() => {
        window.webkit = { messageHandlers: { nuvra: {} } };
      });
    }
    const held = [];
    await page.route(/\/assets\/index-[^/]*\.js$/, (route) => void held.push(route));
    await page.goto(server.url, { waitUntil: "commit" });
    await until(() => held.length > 0, "the interface code to be asked for");
    await page.waitForFunction(() => typeof window.__nuvraEarlyPresses === "function");
    assert.equal(await page.getByTestId("frame").count(), 0);
    const release = async () => {
      for (const route of held.splice(0)) await route.continue();
      await page.locator("[data-testid=frame][data-ready=true]").waitFor();
      // The data the first layout lacked has come and been drawn.
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "is_installed"));
      await settled(page, 4);
    };
    return { context, page, release };
  }

  test("a click made before the frame takes input reaches the button that then stands at its point", async () => {
    // Where the servers button stands, from a frame drawn as usual.
    const drawn = await frame();
    const box = await drawn.page.getByTestId("nav-servers").boundingBox();
    await drawn.context.close();

    // The interface code is held, so the window stays empty (only the inline script has run).
    const { context, page, release } = await heldFrame("en", { inShell: false });
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await release();
    assert.equal(await page.getByTestId("nav-servers").getAttribute("aria-current"), "page", "the early click opened the servers view");
    // Once the frame takes input, clicks go to the page alone: none is given again.
    await page.getByTestId("nav-home").click();
    await settled(page);
    assert.equal(await page.getByTestId("nav-home").getAttribute("aria-current"), "page");
    await context.close();
  });

  // Where things stand once the frame is drawn with its data, in the shell.
  async function places(lang) {
    const { context, page } = await frame({ lang, inShell: true, extra: windowAnswers });
    await page.getByTestId("home-play").filter({ hasText: /\S/ }).waitFor();
    const mid = async (testId) => {
      const b = await page.getByTestId(testId).boundingBox();
      return [b.x + b.width / 2, b.y + b.height / 2];
    };
    const pill = await page.getByTestId("status-pill").boundingBox();
    const bar = await page.getByTestId("title-bar").boundingBox();
    const at = {
      instance: await mid("home-instance"), account: await mid("home-account"), play: await mid("home-play"),
      servers: await mid("nav-servers"), theme: await mid("theme-button"), main: await mid("main"),
      minimise: await page.getByTestId("window-controls").getByRole("button").first().boundingBox()
        .then((b) => [b.x + b.width / 2, b.y + b.height / 2]),
      // The free part of the title bar, past the status pill.
      bar: [pill.x + pill.width + 60, bar.y + bar.height / 2],
    };
    await context.close();
    return at;
  }

  const windowCalls = (page) => calls(page).then((names) => names.filter((n) => n.startsWith("plugin:window") && n !== "plugin:window|is_maximized"));
  const cases = [
    {
      name: "clicks on the launch bar, whose first layout has Create instance and Add account where the selects come",
      async act(mouse, at) {
        for (const p of [at.instance, at.account, at.play]) await mouse.click(...p);
      },
      want: { dialogs: 0, view: "home", theme: "dark", window: [], starts: [] },
    },
    {
      name: "drags onto and off a sidebar button",
      async act(mouse, at) {
        await mouse.move(...at.main);
        await mouse.down();
        await mouse.move(...at.servers, { steps: 4 });
        await mouse.up();
        await mouse.move(...at.theme);
        await mouse.down();
        await mouse.move(at.theme[0], at.theme[1] - 60, { steps: 4 });
        await mouse.up();
      },
      want: { dialogs: 0, view: "home", theme: "dark", window: [], starts: [] },
    },
    {
      name: "a double press on the title bar and a click on Minimise",
      async act(mouse, at) {
        await mouse.dblclick(...at.bar);
        await mouse.click(...at.minimise);
      },
      want: { dialogs: 0, view: "home", theme: "dark", window: ["plugin:window|toggle_maximize", "plugin:window|minimize"], starts: [] },
    },
    {
      name: "one press on the title bar",
      async act(mouse, at) {
        await mouse.click(...at.bar);
      },
      want: { dialogs: 0, view: "home", theme: "dark", window: [], starts: [] },
    },
    {
      name: "two clicks on the theme button",
      async act(mouse, at) {
        for (let i = 0; i < 2; i++) await mouse.click(...at.theme);
      },
      // Each as a live click: dark, light, system.
      want: { dialogs: 0, view: "home", theme: "system", window: [], starts: [] },
    },
    {
      name: "a press on the theme button that comes up once the frame takes input",
      async act(mouse, at) {
        await mouse.move(...at.theme);
        await mouse.down();
      },
      async later(mouse) {
        await mouse.up();
      },
      want: { dialogs: 0, view: "home", theme: "light", window: [], starts: [] },
    },
    {
      name: "a double press on the title bar whose second press comes up once the frame takes input",
      async act(mouse, at) {
        await mouse.move(...at.bar);
        await mouse.down();
        await mouse.up();
        await mouse.down({ clickCount: 2 });
      },
      async later(mouse) {
        await mouse.up({ clickCount: 2 });
      },
      want: { dialogs: 0, view: "home", theme: "dark", window: ["plugin:window|toggle_maximize"], starts: [] },
    },
    {
      name: "ten clicks on the theme button and one on the servers button",
      async act(mouse, at) {
        for (let i = 0; i < 10; i++) await mouse.click(...at.theme);
        await mouse.click(...at.servers);
      },
      // dark, then light, system, dark … ten steps on: light.
      want: { dialogs: 0, view: "servers", theme: "light", window: [], starts: [] },
    },
  ];

  for (const lang of ["en", "fa"]) {
    describe(`made before the frame takes input (${lang})`, () => {
      let at;
      before(async () => {
        at = await places(lang);
      });
      for (const c of cases) {
        test(`${c.name}: kept only for what stands there in every layout`, async () => {
          const { context, page, release } = await heldFrame(lang);
          await c.act(page.mouse, at);
          await release();
          if (c.later) {
            await c.later(page.mouse);
            await settled(page);
          }
          const seen = {
            dialogs: await page.getByRole("dialog").count(),
            view: await page.locator("[data-testid^=nav-][aria-current=page]").getAttribute("data-testid").then((t) => t?.slice(4)),
            theme: await page.evaluate(() => localStorage.getItem("nuvra.theme")),
            window: await windowCalls(page),
            starts: (await calls(page)).filter((n) => n === "install" || n === "launch"),
          };
          assert.deepEqual(seen, c.want);
          // Once the frame takes input, presses reach the page alone: none is given again.
          await page.getByTestId("nav-instances").click();
          await settled(page);
          assert.equal(await page.getByTestId("nav-instances").getAttribute("aria-current"), "page");
          assert.deepEqual(await windowCalls(page), c.want.window);
          await context.close();
        });
      }

      // Stop and the console toggle come into the title bar with a game and its log. A double press
      // made where they come, whose second press is still held when the frame takes input, comes up
      // on them: it is not theirs, nor the title bar's.
      for (const control of ["stop-button", "console-toggle"]) {
        test(`a double press where ${control} comes with the game is dropped`, async () => {
          const game = { launch: "offline", stop_game: null };
          const start = async (page) => {
            // Not a press of the mouse: the held press stays held.
            await page.waitForFunction(() => document.querySelector("[data-testid=home-play]")?.dataset.icon === "play");
            await page.getByTestId("home-play").evaluate((b) => b.click());
            await page.getByTestId("stop-button").waitFor();
            await emit(page, "game:log", "[Render thread/INFO]: Survival one");
            await page.getByTestId("console-toggle").waitFor();
            await settled(page);
          };
          const drawn = await frame({ lang, inShell: true, extra: { ...windowAnswers, ...game } });
          await start(drawn.page);
          const box = await drawn.page.getByTestId(control).boundingBox();
          const point = [box.x + box.width / 2, box.y + box.height / 2];
          await drawn.context.close();

          const { context, page, release } = await heldFrame(lang, { extra: game });
          await page.mouse.move(...point);
          await page.mouse.down();
          await page.mouse.up();
          await page.mouse.down({ clickCount: 2 });
          await release();
          await start(page);
          assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.dataset.testid, point), control);
          await page.mouse.up({ clickCount: 2 });
          await settled(page);
          assert.deepEqual({
            armed: await page.getByTestId("stop-button").getAttribute("data-armed"),
            console: await page.getByTestId("console-toggle").getAttribute("aria-pressed"),
            stops: (await calls(page)).filter((n) => n === "stop_game"),
            window: await windowCalls(page),
          }, { armed: "false", console: "false", stops: [], window: [] });
          await context.close();
        });
      }

      // The web view hands presses over one at a time, each once the page has taken the one before,
      // so presses made on the empty window may reach the page after the frame has taken input. They
      // are told by the time they were made: the one on the instance select (which the first layout
      // lacks) is dropped, the one on the theme button is given to it.
      test("presses made before the frame takes input and handed over after it: kept only for what stands there in every layout", async () => {
        const { context, page, release } = await heldFrame(lang);
        // A moment while the window is empty, on the clock of the input's event times (seconds).
        const made = await page.evaluate(() => (performance.timeOrigin + performance.now()) / 1000);
        await release();
        const cdp = await context.newCDPSession(page);
        for (const [x, y] of [at.instance, at.theme]) {
          for (const type of ["mousePressed", "mouseReleased"])
            await cdp.send("Input.dispatchMouseEvent", { type, x, y, button: "left", clickCount: 1, timestamp: made });
        }
        await settled(page);
        assert.deepEqual({
          listboxes: await page.getByRole("listbox").count(),
          dialogs: await page.getByRole("dialog").count(),
          theme: await page.evaluate(() => localStorage.getItem("nuvra.theme")),
        }, { listboxes: 0, dialogs: 0, theme: "light" });
        // A press made now is the page's own: the select opens.
        await page.mouse.click(...at.instance);
        await page.getByRole("listbox").waitFor();
        await context.close();
      });
    });
  }
});

describe("events", () => {
  test("the install card's forms; install:done puts it away; the pill stays idle", async () => {
    const { context, page } = await frame();
    await emit(page, "install:progress", { done: 3, total: 8, bytes: 1536, total_bytes: 4096, failed: 0, current: "https://x/a.jar" });
    const card = page.getByTestId("install-progress");
    await card.waitFor();
    assert.deepEqual(
      [await page.getByTestId("install-title").textContent(), await page.getByTestId("install-text").textContent(),
        await page.getByTestId("install-counter").textContent()],
      ["Installing", "Downloading 3 of 8 files", "1.5 KB / 4.0 KB"],
    );
    assert.equal(await page.getByTestId("install-bar").evaluate((e) => e.style.width), "37.5%");
    await emit(page, "install:progress", { done: 2, total: 5, bytes: 0, total_bytes: 0, failed: 0, current: "Running processors" });
    await page.getByTestId("install-counter").filter({ hasText: "2/5" }).waitFor();
    assert.equal(await page.getByTestId("install-text").textContent(), "Running processors");
    await emit(page, "install:done", { cached: 0, fetched: 8, bytes: 4096, failures: [] });
    await card.waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("status-pill").getAttribute("data-running"), "false");
    await context.close();
  });

  for (const [lang, theme] of [["en", "dark"], ["fa", "light"]]) {
    test(`the card shows why an install waits, to its last word, at 900 px (${lang} ${theme})`, async () => {
      const { context, page } = await frame({ lang, theme });
      await page.setViewportSize({ width: 900, height: 640 });
      const card = page.getByTestId("install-progress");
      const faults = [];
      for (const progress of [
        { done: 1234, total: 5678, bytes: 123_456_789, total_bytes: 987_654_321, failed: 0, current: "https://x/a.jar", waiting: 3 },
        { done: 7, total: 9, bytes: 0, total_bytes: 0, failed: 0, current: "https://x/a.jar", waiting: 1 },
        { done: 0, total: 1, bytes: 0, total_bytes: 0, failed: 0, current: "waiting for another launcher process to finish with this instance" },
      ]) {
        await emit(page, "install:progress", progress);
        await card.waitFor();
        await settled(page);
        const l = await page.getByTestId("install-text").evaluate((el) => {
          const text = el.firstChild;
          const last = document.createRange();
          last.setStart(text, text.data.length - 1);
          last.setEnd(text, text.data.length);
          const r = last.getBoundingClientRect();
          const across = (b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
          const inside = (b) => across(b) && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
          const card = el.closest("[data-testid=install-progress]");
          return {
            text: text.data,
            // Its own box across only: a glyph's box may stand taller than its line.
            lastShown: across(el.getBoundingClientRect()) && inside(card.getBoundingClientRect()) && inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }),
            cut: el.scrollWidth > el.clientWidth + 1 || getComputedStyle(el).textOverflow === "ellipsis",
          };
        });
        if (!l.lastShown || l.cut) faults.push(l.text);
        if (progress.waiting && !l.text.endsWith(lang === "en" ? "waiting for another launcher process" : "در انتظار فرایند دیگری از لانچر")) faults.push(`says ${l.text}`);
      }
      await shot(page, `install-waiting-${lang}`);
      assert.deepEqual(faults, []);
      await context.close();
    });
  }

  test("a game started from the instances page: install:done while it runs hides the card, the pill stays running", async () => {
    const { context, page, pageErrors } = await frame({ extra: { stop_game: null }, deferred: ["launch"] });
    await page.getByTestId("nav-instances").click();
    const play = page.getByTestId("instance-play").first();
    await play.filter({ hasText: "Play" }).waitFor();
    await play.click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "launch"));
    const launched = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "launch").args);
    assert.equal(launched.playerName, "Steve");
    assert.equal(launched.instanceId, 1);
    assert.deepEqual(launched.spec, { game: "1.21.1", loader: "fabric", loader_version: "0.16.9", name: "Survival" });
    const pill = page.getByTestId("status-pill");
    assert.equal(await pill.getAttribute("data-running"), "true");
    assert.equal((await pill.innerText()).replace(/\s+/g, " "), "Survival running");
    assert.equal(await play.isDisabled(), true);

    // A content install of the running instance finishes meanwhile.
    await emit(page, "install:progress", { done: 1, total: 4, bytes: 0, total_bytes: 0, failed: 0, current: "https://x/a.jar" });
    const card = page.getByTestId("install-progress");
    await card.waitFor();
    await emit(page, "install:done", { cached: 0, fetched: 4, bytes: 0, failures: [] });
    await card.waitFor({ state: "detached" });
    assert.equal(await pill.getAttribute("data-running"), "true");
    const stop = page.getByTestId("stop-button");
    assert.equal(await stop.isVisible(), true);

    // The launch answers with the session outcome; the game still runs until it exits.
    const id = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "launch").id);
    await page.evaluate((id) => window.__fake.resolve(id, "offline"), id);
    await settled(page);
    assert.equal(await pill.getAttribute("data-running"), "true");
    // Stop: the first press arms, the second stops.
    await stop.click();
    assert.equal(await stop.getAttribute("data-armed"), "true");
    await stop.click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "stop_game"));
    await emit(page, "game:exit", 0);
    await page.waitForFunction(() => document.querySelector("[data-testid=status-pill]").dataset.running === "false");
    assert.equal(await stop.count(), 0);
    assert.equal(await play.isDisabled(), false);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test("1,000 log lines: the console holds 801, from line 200, and shows its end", async () => {
    const { context, page } = await frame();
    assert.equal(await page.getByTestId("console-toggle").count(), 0);
    await page.evaluate(() => {
      for (let i = 1; i <= 1000; i++) window.__fake.emit("game:log", `line ${i}`);
    });
    await page.getByTestId("console-toggle").click();
    const lines = page.getByTestId("console-lines");
    await lines.waitFor();
    const text = (await lines.textContent()).split("\n");
    assert.equal(text.length, 801);
    assert.deepEqual([text[0], text.at(-1)], ["line 200", "line 1000"]);
    await page.waitForFunction(() => {
      const end = document.querySelector("[data-testid=console-end]").getBoundingClientRect();
      const box = document.querySelector("[data-testid=console]").getBoundingClientRect();
      return end.bottom <= box.bottom + 1;
    });
    await context.close();
  });
});

describe("title bar", () => {
  test("outside the shell: no window buttons, and the title bar moves nothing", async () => {
    const { context, page } = await frame();
    assert.equal(await page.getByTestId("window-controls").count(), 0);
    await page.getByTestId("page-label").dblclick();
    assert.equal((await calls(page)).some((n) => n.startsWith("plugin:window")), false);
    await context.close();
  });

  test("inside the shell: controls, drag on the free area only, a double press maximises", async () => {
    const { context, page } = await frame({
      inShell: true,
      extra: { "plugin:window|is_maximized": false, "plugin:window|toggle_maximize": null, "plugin:window|start_dragging": null,
        "plugin:window|minimize": null, "plugin:window|close": null },
    });
    const controls = page.getByTestId("window-controls");
    await controls.waitFor();
    assert.deepEqual(await controls.getByRole("button").evaluateAll((b) => b.map((x) => x.getAttribute("aria-label"))),
      ["Minimise", "Maximise", "Close"]);
    const windowCalls = async () => (await calls(page)).filter((n) => n.startsWith("plugin:window"));
    assert.deepEqual(await windowCalls(), ["plugin:window|is_maximized"]);

    // Each press carries the time it is made at (ms), so the gaps between presses are the test's own,
    // whatever the time the machine takes between them.
    const press = (target, at) =>
      target.evaluate((el, at) => {
        const e = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, detail: 1 });
        Object.defineProperty(e, "timeStamp", { value: at });
        el.dispatchEvent(e);
      }, at);
    await press(page.getByTestId("page-label"), 10_000);
    await press(page.getByTestId("status-pill"), 10_450);
    await press(controls.getByRole("button").first(), 10_500);
    assert.deepEqual((await windowCalls()).slice(1), ["plugin:window|start_dragging", "plugin:window|start_dragging"]);
    // A second press soon after the first maximises, even when the browser counts each press alone.
    await press(page.getByTestId("page-label"), 10_550);
    assert.deepEqual((await windowCalls()).slice(3), ["plugin:window|toggle_maximize"]);
    await context.close();
  });

  test("the maximise button toggles, asks again and follows the answer", async () => {
    const { context, page } = await frame({
      inShell: true, extra: { "plugin:window|is_maximized": true, "plugin:window|toggle_maximize": null, "plugin:window|minimize": null,
      "plugin:window|start_dragging": null },
    });
    await page.getByLabel("Restore").waitFor();
    await page.getByLabel("Restore").click();
    await page.getByLabel("Minimise").click();
    await page.getByTestId("page-label").dblclick();
    const w = (await calls(page)).filter((n) => n.startsWith("plugin:window"));
    assert.deepEqual(w, ["plugin:window|is_maximized", "plugin:window|toggle_maximize", "plugin:window|is_maximized",
      "plugin:window|minimize", "plugin:window|start_dragging", "plugin:window|toggle_maximize"]);
    await context.close();
  });

  test("Persian: the theme button names the choice in Persian; English keeps the stored word", async () => {
    const { context, page } = await frame({ lang: "fa", theme: "light" });
    assert.equal(await page.getByTestId("theme-button").getAttribute("aria-label"), "پوسته: \u2066روشن\u2069");
    // The language is chosen in the settings dialog.
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("settings-lang-en").click();
    assert.equal(await page.getByTestId("theme-button").getAttribute("aria-label"), "Theme: light");
    await page.keyboard.press("Escape");
    await page.getByTestId("settings-dialog").waitFor({ state: "detached" });
    await page.getByTestId("nav-website").click();
    const open = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "open_url").args);
    assert.deepEqual(open, { url: "https://account.nuvra.invalid" });
    await context.close();
  });
});

describe("status pill", () => {
  // The pill's words: ranges over its texts outside the name.
  const withRanges = (fn) => `(() => {
    const textRanges = (root, skip) => {
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      const out = [];
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (skip.contains(n) || !n.data.trim()) continue;
        const r = document.createRange();
        r.selectNodeContents(n);
        out.push(r);
      }
      return out;
    };
    return (${fn})(document.querySelector("[data-testid=status-pill]"));
  })()`;
  // Where the name and the words around it are drawn, and whether the pill keeps to one line.
  const pillLayout = (page) =>
    page.evaluate(withRanges((pill) => {
      const box = (el) => el.getBoundingClientRect();
      const name = pill.querySelector("[data-testid=status-name]");
      const words = textRanges(pill.querySelector("[data-testid=status-text]"), name);
      const first = document.createRange();
      const text = name.firstChild;
      const at = text.data.length - text.data.trimStart().length;
      first.setStart(text, at);
      first.setEnd(text, at + 1);
      // Every piece of text on one line: their middles no further apart than a third of a line.
      const named = document.createRange();
      named.selectNodeContents(text);
      const middles = [named, ...words].flatMap((r) => [...r.getClientRects()]).filter((r) => r.width > 0).map((r) => (r.top + r.bottom) / 2);
      const lines = Math.max(...middles) - Math.min(...middles) < 5 ? 1 : 2;
      return {
        dir: getComputedStyle(pill).direction,
        name: { left: box(name).left, right: box(name).right, cut: name.scrollWidth > name.clientWidth + 1, overflow: getComputedStyle(name).textOverflow },
        words: words.map((w) => ({ left: box(w).left, right: box(w).right })),
        firstLetter: { left: first.getBoundingClientRect().left, right: first.getBoundingClientRect().right },
        pill: { left: box(pill).left, right: box(pill).right, height: box(pill).height },
        bar: box(pill.closest("[data-testid=title-bar]")).height,
        lines,
      };
    }));

  // What of the pill the user sees: each of its words drawn whole, inside every box that clips it
  // and the window, and clear of the control after the pill; the name whole, or cut at its own end
  // with an ellipsis and its first letter shown.
  const pillShows = (page) =>
    page.evaluate(withRanges((pill) => {
      const name = pill.querySelector("[data-testid=status-name]");
      // Across only: a glyph's box may stand taller than the line that holds it.
      const inside = (r, b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
      const clips = (el) => {
        const boxes = [{ left: 0, top: 0, right: innerWidth, bottom: innerHeight }];
        for (let a = el; a; a = a.parentElement) {
          const s = getComputedStyle(a);
          if (s.overflowX !== "visible" || s.overflowY !== "visible") boxes.push(a.getBoundingClientRect());
        }
        return boxes;
      };
      const next = pill.nextElementSibling?.getBoundingClientRect();
      const hidden = textRanges(pill, name)
        .filter((r) => {
          const at = r.getBoundingClientRect();
          return !clips(r.startContainer.parentElement).every((b) => inside(at, b)) || (next && at.right > next.left + 0.5);
        })
        .map((r) => r.toString());
      const text = name.firstChild;
      const start = text.data.length - text.data.trimStart().length;
      const first = document.createRange();
      first.setStart(text, start);
      first.setEnd(text, start + 1);
      const cut = name.scrollWidth > name.clientWidth + 1;
      return {
        words: textRanges(pill, name).map((r) => r.toString()).join(""),
        hidden,
        cut,
        ellipsis: getComputedStyle(name).textOverflow === "ellipsis",
        firstShown: clips(name).every((b) => inside(first.getBoundingClientRect(), b)),
        pillInBar: inside(pill.getBoundingClientRect(), pill.closest("[data-testid=title-bar]").getBoundingClientRect()),
      };
    }));

  async function startSecond(page) {
    await page.getByTestId("nav-instances").click();
    const play = page.getByTestId("instance-play").nth(1);
    await play.filter({ hasText: /\S/ }).waitFor();
    await play.click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "launch"));
    await page.waitForFunction(() => document.querySelector("[data-testid=status-pill]").dataset.running === "true");
  }

  for (const lang of ["en", "fa"]) {
    test(`names the instance that was started, not the selected one, and reads in the layout's direction (${lang})`, async () => {
      const { context, page } = await frame({ lang, theme: lang === "en" ? "dark" : "light", extra: { launch: "offline" } });
      await startSecond(page);
      const args = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "launch").args);
      assert.equal(args.instanceId, 2);
      const pill = page.getByTestId("status-pill");
      assert.equal(await pill.getByTestId("status-name").innerText(), "Vanilla");
      assert.match(await pill.evaluate((p) => p.textContent), lang === "en" ? /^Vanilla running$/ : /^Vanilla در حال اجراست$/);
      const l = await pillLayout(page);
      assert.equal(l.dir, lang === "en" ? "ltr" : "rtl");
      // The name comes first in reading order: at the left in English, at the right in Persian.
      for (const w of l.words) {
        if (lang === "en") assert.ok(w.left >= l.name.right - 1, `the words stand right of the name ${JSON.stringify(l)}`);
        else assert.ok(w.right <= l.name.left + 1, `the words stand left of the name ${JSON.stringify(l)}`);
      }
      await shot(page, `pill-second-${lang}`);
      // The selection stays where it was.
      await page.getByTestId("nav-home").click();
      assert.equal(await page.getByTestId("home-instance").innerText(), "Survival");
      await context.close();
    });

    test(`a long name in the other script is cut on one line and keeps its beginning (${lang})`, async () => {
      const name = (lang === "en" ? "سرور بقای نوورا با دنیای بزرگ و ماجراجویی‌های تازه " : "Survival Instance Name With A Long Tail (Test 2) ").repeat(4).trim();
      const instances = records.list_instances.map((i, n) => (n === 1 ? { ...i, name } : i));
      const { context, page } = await frame({ lang, theme: lang === "en" ? "light" : "dark", extra: { launch: "offline", list_instances: instances } });
      await page.setViewportSize({ width: 900, height: 640 });
      await startSecond(page);
      const l = await pillLayout(page);
      assert.equal(l.lines, 1, `one line ${JSON.stringify(l)}`);
      assert.ok(l.pill.height <= l.bar, `inside the bar ${JSON.stringify(l)}`);
      assert.equal(l.name.cut, true, `the name is cut ${JSON.stringify(l)}`);
      assert.equal(l.name.overflow, "ellipsis");
      // The first letter is drawn inside the name's box: at its left for Latin, at its right for Persian.
      assert.ok(l.firstLetter.left >= l.name.left - 1 && l.firstLetter.right <= l.name.right + 1, `the first letter shows ${JSON.stringify(l)}`);
      assert.ok(lang === "fa" ? l.firstLetter.left < l.name.left + 12 : l.firstLetter.right > l.name.right - 12, `at the name's start ${JSON.stringify(l)}`);
      await shot(page, `pill-long-${lang}`);
      await context.close();
    });

    test(`a crowded title bar cuts only the name: "running" shows at every width from 900 px, on every page, with Stop and Force close (${lang})`, async () => {
      const LONG = {
        en: "English Survival Instance Name (Test 2) With A Long Tail Of Words",
        fa: "سرور بقای نوورا با دنیای بزرگ و ماجراجویی‌های تازه برای همه",
      };
      const other = lang === "en" ? "fa" : "en";
      // The running instance's name is in the other script; the first one's, in the layout's.
      const instances = records.list_instances.map((i, n) => ({ ...i, name: LONG[n === 1 ? other : lang] }));
      const { context, page } = await frame({ lang, theme: lang === "en" ? "dark" : "light", extra: { launch: "offline", list_instances: instances, stop_game: null } });
      await startSecond(page);
      const words = lang === "en" ? " running" : " در حال اجراست";
      const views = [
        ["home", () => page.getByTestId("nav-home").click()],
        ["instances", () => page.getByTestId("nav-instances").click()],
        ["discover", () => page.getByTestId("nav-discover").click()],
        ["servers", () => page.getByTestId("nav-servers").click()],
        ...[0, 1].map((n) => [`instance page ${n + 1}`, async () => {
          await page.getByTestId("nav-instances").click();
          await page.getByTestId("instance-card").nth(n).click();
          await page.getByTestId("instance-page").waitFor();
        }]),
      ];
      const faults = [];
      for (const armed of [false, true]) {
        if (armed) {
          await page.getByTestId("stop-button").click();
          await page.getByTestId("stop-button").filter({ hasText: lang === "en" ? "Force close?" : /\S/ }).and(page.locator("[data-armed=true]")).waitFor();
        }
        for (const width of [900, 1100, 1366]) {
          await page.setViewportSize({ width, height: 700 });
          for (const [where, open] of views) {
            await open();
            await settled(page);
            const l = await pillShows(page);
            const label = await page.getByTestId("page-label").textContent();
            const at = `${width} px, ${where}${armed ? ", Force close" : ""} (label ${label.slice(0, 12)}…)`;
            if (l.words !== words) faults.push(`${at}: the words are ${JSON.stringify(l.words)}`);
            if (l.hidden.length) faults.push(`${at}: ${JSON.stringify(l.hidden)} not shown`);
            if (!l.firstShown) faults.push(`${at}: the name's beginning is cut`);
            if (l.cut && !l.ellipsis) faults.push(`${at}: the name is cut without an ellipsis`);
            if (width === 900 && armed && !l.cut) faults.push(`${at}: the name stands whole where it cannot fit`);
            if (!l.pillInBar) faults.push(`${at}: the pill leaves the title bar`);
          }
        }
        await shot(page, `pill-crowded-${lang}${armed ? "-armed" : ""}`);
      }
      assert.deepEqual(faults, []);
      await context.close();
    });
  }
});

describe("sidebar", () => {
  test("Create opens the create dialog; Settings the settings dialog with the frame's store, whose Java install refreshes the frame's runtimes", async () => {
    const { context, page, pageErrors } = await frame({
      extra: {
        store_stats: { files: 1234, bytes: 2048, root: "/data/store" },
        save_settings: null,
        provision_java: { path: "/data/java/17/bin/java", major: 17, banner: 'openjdk version "17.0.13"' },
        loader_game_versions: [],
        list_loaders: [],
      },
    });
    await page.getByTestId("nav-create").click();
    const create = page.getByTestId("create-dialog");
    await create.waitFor();
    await page.keyboard.press("Escape");
    await create.waitFor({ state: "detached" });

    await page.getByTestId("nav-settings").click();
    await page.getByTestId("settings-dialog").waitFor();
    await page.getByTestId("settings-section-storage").click();
    assert.equal(await page.getByTestId("settings-store-root").textContent(), "/data/store");
    await page.getByTestId("settings-section-java").click();
    const javaLists = () => page.evaluate(() => window.__fake.calls.filter((c) => c.name === "list_java").length);
    const before = await javaLists();
    await page.getByTestId("java-install-17").click();
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === "list_java").length > n, before);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

describe("instances", () => {
  test("a card opens the instance page under its name; deleting it there closes the page and selects what is left", async () => {
    const { context, page, pageErrors } = await frame({ extra: { delete_instance: null } });
    await page.getByTestId("nav-instances").click();
    await page.getByTestId("instance-card").nth(1).click();
    const open = page.getByTestId("instance-page");
    await open.waitFor();
    assert.equal(await open.getAttribute("data-instance"), "2");
    assert.equal(await page.getByTestId("page-label").textContent(), "Vanilla");
    assert.equal(await page.getByTestId("nav-instances").getAttribute("data-active"), "false");
    await page.getByTestId("instance-page-forget").click();
    await page.evaluate(() => window.__fake.answer("list_instances", [
      { id: 1, name: "Survival", game: "1.21.1", loader: "fabric", loader_version: "0.16.9", dir: "/d", created_at: 0, last_played: null }]));
    await page.getByTestId("delete-confirm").click();
    await open.waitFor({ state: "detached" });
    await page.getByTestId("instances-summary").filter({ hasText: "1 instance" }).waitFor();
    assert.deepEqual(await page.getByTestId("instance-name").allTextContents(), ["Survival"]);
    assert.equal(await page.getByTestId("page-label").textContent(), "Instances");
    const deletes = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "delete_instance").map((c) => c.args));
    assert.deepEqual(deletes, [{ id: 2 }]);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

// One public server on the home page, online, for the game version of the fixture's Survival.
const publicServer = {
  id: 1, slug: "sky", name: "SkyBlock", shortDescription: "Islands in the sky", description: "", iconUrl: null, bannerUrl: null,
  address: "sky.nuvra.example:25565", gameVersion: "1.21.1", loader: "paper", accentColor: null,
  status: { online: true, players: { online: 12, max: 100, list: [] }, version: "1.21.1", motd: "Welcome", checkedAt: "t" },
};
const launched = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.name === "launch").map((c) => c.args));

describe("views", () => {
  test("each sidebar button shows its page under its label; Home's tiles lead to discover and servers", async () => {
    const { context, page, pageErrors } = await frame({ extra: { nuvra_sign_in_start: { error: "offline" } } });
    for (const [nav, testId, label] of [
      ["discover", "discover-page", "Discover content"],
      ["servers", "servers-page", "Your servers"],
      ["instances", "instances-page", "Instances"],
      ["home", "home-page", "Home"],
    ]) {
      await page.getByTestId(`nav-${nav}`).click();
      await page.getByTestId(testId).waitFor();
      assert.equal(await page.getByTestId("main").locator("> *").count(), 1, `${nav} alone in the main area`);
      assert.equal(await page.getByTestId(`nav-${nav}`).getAttribute("data-active"), "true");
      assert.equal(await page.getByTestId("page-label").textContent(), label);
    }
    await page.getByText("Browse mods").click();
    await page.getByTestId("discover-page").waitFor();
    await page.getByTestId("nav-home").click();
    await page.getByTestId("home-page").waitFor();
    // Signed out, the servers page asks for the Nuvra sign-in, in the sidebar's own dialog.
    await page.getByTestId("nav-servers").click();
    await page.getByTestId("servers-sign-in").getByRole("button").click();
    await page.getByTestId("sign-in-dialog").waitFor();
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test("Home's Play installs the missing game, then launches the picked instance with the picked account", async () => {
    const { context, page, pageErrors } = await frame({
      extra: { is_installed: false, install: { cached: 0, fetched: 3, bytes: 0, failures: [] }, launch: "offline" },
      deferred: ["install"],
    });
    await page.getByTestId("home-instance").click();
    await page.getByRole("option", { name: /Vanilla/ }).click();
    const play = page.getByTestId("home-play");
    await page.waitForFunction(() => document.querySelector("[data-testid=home-play]")?.dataset.icon === "download");
    await play.click();
    await page.waitForFunction(() => window.__fake.pending().length === 1);
    const [install] = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "install"));
    assert.equal(install.args.spec.name, "Vanilla");
    await page.evaluate((id) => {
      window.__fake.answer("is_installed", true);
      window.__fake.resolve(id, { cached: 0, fetched: 3, bytes: 0, failures: [] });
    }, install.id);
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "launch"));
    assert.deepEqual(await launched(page), [{
      spec: { game: "1.20.4", loader: null, loader_version: null, name: "Vanilla" },
      playerName: "Steve", server: null, memoryMb: null, instanceId: 2, join: null,
    }]);
    await page.getByTestId("stop-button").waitFor();
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test("Home's Connect on a public server joins through the connect dialog", async () => {
    const { context, page, pageErrors } = await frame({ extra: { launcher_public_servers: [publicServer], launch: "offline" } });
    await page.getByTestId("public-connect").click();
    const dialog = page.getByTestId("connect-dialog");
    await dialog.getByText("Join SkyBlock").waitFor();
    await page.getByTestId("connect-entry").first().click();
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "launch"));
    const [args] = await launched(page);
    assert.equal(args.join, "sky.nuvra.example:25565");
    assert.equal(args.instanceId, 1);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

describe("a second start while a game runs", () => {
  for (const [lang, theme] of [["en", "light"], ["fa", "dark"]]) {
    test(`a join refused by the native side leaves the running game as it was (${lang} ${theme})`, async () => {
      const { context, page, pageErrors } = await frame({
        lang, theme, extra: { launcher_public_servers: [publicServer], stop_game: null }, deferred: ["launch"],
      });
      const pending = () => page.evaluate(() => window.__fake.calls.filter((c) => c.name === "launch" && window.__fake.pending().includes(c.id)).map((c) => c.id));
      const play = page.getByTestId("home-play");
      await page.waitForFunction(() => document.querySelector("[data-testid=home-play]")?.dataset.icon === "play");
      await play.click();
      await until(async () => (await pending()).length === 1, "the first launch");
      await page.evaluate((id) => window.__fake.resolve(id, "offline"), (await pending())[0]);
      for (const line of ["[Render thread/INFO]: Survival one", "[Render thread/INFO]: Survival two"]) await emit(page, "game:log", line);
      const pill = page.getByTestId("status-pill");
      const stop = page.getByTestId("stop-button");
      const toggle = page.getByTestId("console-toggle");
      await toggle.waitFor();
      await toggle.click();
      const lines = page.getByTestId("console-lines");
      await lines.filter({ hasText: "Survival two" }).waitFor();
      const seen = async () => ({
        running: await pill.getAttribute("data-running"),
        name: await page.getByTestId("status-name").textContent(),
        stop: await stop.isVisible(),
        log: await lines.textContent(),
        play: await play.isDisabled(),
      });
      const first = await seen();
      assert.deepEqual(first, {
        running: "true", name: "Survival", stop: true,
        log: "[Render thread/INFO]: Survival one\n[Render thread/INFO]: Survival two", play: true,
      });

      // Connect stays enabled while the game runs: join with the other instance.
      await page.getByTestId("public-connect").click();
      const dialog = page.getByTestId("connect-dialog");
      await dialog.waitFor();
      await dialog.getByTestId("connect-entry").filter({ hasText: "Vanilla" }).click();
      await dialog.waitFor({ state: "detached" });
      await until(async () => (await pending()).length === 1, "the second launch");
      assert.deepEqual(await seen(), first, "while the second launch is asked for");
      await page.evaluate((id) => window.__fake.reject(id, "a game is already running"), (await pending())[0]);
      await page.getByTestId("error-banner").filter({ hasText: "a game is already running" }).waitFor();
      await settled(page);
      assert.deepEqual(await seen(), first, "after the refusal");
      await shot(page, `second-start-refused-${lang}-${theme}`);
      // Every Play stays disabled, and Stop still reaches the running game.
      await page.getByTestId("nav-instances").click();
      const plays = page.getByTestId("instance-play");
      await plays.first().waitFor();
      assert.deepEqual(await plays.evaluateAll((b) => b.map((x) => x.disabled)), [true, true]);
      await stop.click();
      await stop.click();
      await until(async () => (await calls(page)).includes("stop_game"), "stop_game");
      assert.deepEqual(pageErrors, []);
      await context.close();
    });
  }
});

describe("accounts", () => {
  test("Log in waits for a password; a failed rename stays in rename mode with the text", async () => {
    const { context, page } = await frame({ extra: { suggest_username: "Brave_Fox", rename_offline_account: { error: errors.rename_offline_account } } });
    await page.getByTestId("home-manage-accounts").click();
    const dialog = page.getByTestId("accounts-dialog");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Add account" }).click();
    await dialog.getByLabel("Player name").fill("Alex");
    await dialog.getByLabel("Yggdrasil server").fill("https://auth.example/api/yggdrasil");
    const login = dialog.getByRole("button", { name: "Log in" });
    assert.equal(await login.isDisabled(), true);
    assert.equal(await dialog.getByRole("button", { name: "Offline" }).isDisabled(), false);

    await dialog.getByRole("button", { name: "Rename" }).click();
    const input = dialog.getByTestId("rename-input");
    await input.fill("St");
    await input.press("Enter");
    await dialog.getByTestId("accounts-error").filter({ hasText: "A name is 3 to 16 characters." }).waitFor();
    assert.equal(await input.isVisible(), true);
    // Escape leaves rename mode, not the dialog.
    await input.press("Escape");
    await input.waitFor({ state: "detached" });
    assert.equal(await dialog.isVisible(), true);
    await context.close();
  });

  for (const [who, account, want] of [
    ["only an email", { user_id: "1", name: null, email: "sara@example.com" }, { initial: "S", name: "sara@example.com", email: 0 }],
    ["a name starting with a digit", { user_id: "2", name: "7even", email: "s@example.com" }, { initial: "", name: "7even", email: 1 }],
    ["a Persian name", { user_id: "3", name: "سارا", email: null }, { initial: "س", name: "سارا", email: 0 }],
  ]) {
    test(`the avatar of ${who}`, async () => {
      const { context, page } = await frame({ extra: { nuvra_account: account, nuvra_sign_out: null } });
      const avatar = page.getByTestId("avatar");
      await avatar.waitFor();
      assert.equal(await avatar.getAttribute("title"), want.name);
      assert.equal((await avatar.textContent()).trim(), want.initial);
      assert.equal(await avatar.getByTestId("avatar-glyph").count(), want.initial ? 0 : 1);
      await avatar.click();
      const popover = page.getByTestId("account-popover");
      assert.equal(await popover.getByTestId("account-name").textContent(), want.name);
      assert.equal(await popover.getByTestId("account-email").count(), want.email);
      assert.equal((await popover.textContent()).split(want.name).length - 1, 1, "the name shows once");
      await page.evaluate(() => window.__fake.calls.splice(0));
      await popover.getByRole("button", { name: "Sign out" }).click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "nuvra_account"));
      assert.deepEqual((await calls(page)).slice(0, 2), ["nuvra_sign_out", "nuvra_account"]);
      await context.close();
    });
  }
});

// Screenshots to look at (only with NUVRA_UI_SHOTS): the frame with console and card, both dialogs.
describe("screenshots", { skip: !process.env.NUVRA_UI_SHOTS }, () => {
  for (const lang of ["fa", "en"]) {
    for (const theme of ["light", "dark"]) {
      test(`${lang} ${theme}`, async () => {
        const { context, page } = await frame({
          lang, theme,
          extra: {
            nuvra_sign_in_start: { user_code: "WDJB-MJHT", verify_url: "https://account.nuvra.invalid/device", expires_in_sec: 600, interval_sec: 5 },
            nuvra_sign_in_poll: "pending", nuvra_sign_in_cancel: null, open_url: null, suggest_username: "Brave_Fox",
            list_accounts: [...records.list_accounts,
              { username: "Steve", uuid: "x", origin: "yggdrasil", server: "https://auth.nuvra.invalid/api/yggdrasil", expires_at: null }],
          },
        });
        await page.evaluate(() => {
          for (let i = 1; i <= 40; i++) window.__fake.emit("game:log", `[12:00:${String(i).padStart(2, "0")}] [Render thread/INFO]: line ${i}`);
          window.__fake.emit("install:progress", { done: 3, total: 8, bytes: 1536, total_bytes: 4096, failed: 0, current: "https://x/a.jar" });
        });
        await page.getByTestId("console-toggle").click();
        await shot(page, `frame-${lang}-${theme}`);
        await emit(page, "install:done", { cached: 0, fetched: 8, bytes: 0, failures: [] });
        await page.getByTestId("home-manage-accounts").click();
        await page.getByTestId("add-account-button").click();
        await page.getByTestId("add-account").waitFor();
        await shot(page, `accounts-${lang}-${theme}`);
        await page.keyboard.press("Escape");
        await page.getByTestId("sign-in-button").click();
        await page.getByTestId("continue-in-browser").click();
        await page.getByTestId("user-code").waitFor();
        await shot(page, `sign-in-${lang}-${theme}`);
        await context.close();
      });

      test(`home, ${lang} ${theme}`, async () => {
        const servers = ["SkyBlock", "BedWars", "Survival", "Parkour"].map((name, i) => ({
          ...publicServer, id: i + 1, slug: `s${i}`, name, address: `play${i}.nuvra.example:25565`,
          status: { ...publicServer.status, online: i !== 2 },
        }));
        const partners = Array.from({ length: 6 }, (_, i) => ({
          id: i + 1, slug: `p${i}`, name: `Partner ${i + 1}`, kind: ["streamer", "youtuber", "both"][i % 3], tagline: null,
          avatarUrl: null, coverUrl: null, primaryUrl: `https://p${i}.example`, links: [], accentColor: null,
          live: i === 1 ? { platform: "twitch", status: "live", url: "https://live.example/2", checkedAt: "t" } : null,
        }));
        const { context, page } = await frame({ lang, theme, extra: { launcher_public_servers: servers, launcher_partners: partners } });
        await page.getByTestId("public-card").first().waitFor();
        await page.getByTestId("partner").first().waitFor();
        await page.getByTestId("home-play").filter({ hasText: /\S/ }).waitFor();
        await shot(page, `frame-home-${lang}-${theme}`);
        await context.close();
      });

      test(`instances and settings, ${lang} ${theme}`, async () => {
        const day = 86400;
        const now = Math.floor(Date.now() / 1000);
        const inst = (id, name, game, loader, loader_version, last_played) => ({
          id, name, game, loader, loader_version, dir: `/data/instances/${name}`, created_at: 1733000000, last_played,
        });
        const { context, page } = await frame({
          lang, theme,
          extra: {
            list_instances: [
              inst(1, "Survival", "1.21.1", "fabric", "0.16.9", now - day),
              inst(2, "Modded", "1.20.1", "forge", "47.3.0", null),
              inst(3, "Vanilla", "1.20.4", "vanilla", null, now - 3 * day),
            ],
            is_installed: true,
            launch: "offline",
            store_stats: { files: 18342, bytes: 3_435_973_837, root: "/home/steve/.local/share/nuvra/store" },
            list_java: [{ path: "/usr/lib/jvm/java-17-openjdk-amd64/bin/java", major: 17, banner: 'openjdk version "17.0.13" 2024-10-15' }],
            probe_java: { path: "/usr/lib/jvm/java-17-openjdk-amd64/bin/java", major: 17, banner: 'openjdk version "17.0.13" 2024-10-15' },
            save_settings: null,
          },
        });
        await page.getByTestId("nav-instances").click();
        await page.getByTestId("instance-play").first().filter({ hasText: /\S/ }).waitFor();
        await page.getByTestId("instance-play").first().click();
        await page.getByTestId("stop-button").waitFor();
        await page.evaluate(() => {
          for (let i = 1; i <= 40; i++) window.__fake.emit("game:log", `[12:00:${String(i).padStart(2, "0")}] [Render thread/INFO]: line ${i}`);
        });
        await page.getByTestId("console-toggle").click();
        await shot(page, `instances-${lang}-${theme}`);
        await page.getByTestId("nav-settings").click();
        await page.getByTestId("settings-dialog").waitFor();
        await shot(page, `settings-${lang}-${theme}`);
        await context.close();
      });
    }
  }
});
