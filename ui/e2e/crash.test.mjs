// Crash reports and usage events in headless Chromium. The test pages are built with a report address
// on 127.0.0.1 whose receiver is this test; the interface's default build has none.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { crashReceiver, launch, openPage, rootState, serve, settled, testPages, until } from "./harness.mjs";
import { records } from "./fake-shell.mjs";

let pages, app, browser;
before(async () => {
  pages = await serve(testPages);
  app = await serve();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  pages?.close();
  app?.close();
});

// Stands in for the crash-report service: keeps every envelope item the page sends.
async function receiver(page) {
  const items = [];
  await page.route(`${crashReceiver}/**`, (route) => {
    const lines = (route.request().postData() ?? "").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    for (let i = 1; i + 1 < lines.length; i += 2) items.push({ type: lines[i].type, body: lines[i + 1] });
    return route.fulfill({ status: 200, contentType: "application/json", body: "{}" });
  });
  return { events: () => items.filter((i) => i.type === "event").map((i) => i.body) };
}

// The reports the page sent before a marker error raised now. The client sends each report as it
// is made, so once the marker's report is in, every earlier one is too: no waiting for a quiet spell.
let markers = 0;
async function reportsBefore(page, sink) {
  const marker = `marker ${++markers}`;
  const isMarker = (e) => (e.exception?.values ?? []).some((v) => v.value?.includes(marker));
  await page.evaluate((m) => void setTimeout(() => {
    throw new Error(m);
  }), marker);
  await until(() => sink.events().some(isMarker), `the report of "${marker}"`);
  const events = sink.events();
  return events.slice(0, events.findIndex(isMarker));
}

async function harness(fixture, answers = records, storage = { "nuvra.lang": "fa", "nuvra.theme": "dark" }) {
  const { context, page } = await openPage(browser, pages.url, { storage, answers });
  await page.addInitScript((f) => (window.__fixture = f), fixture);
  const sink = await receiver(page);
  await page.goto(pages.url + "harness.html?token=secret");
  return { context, page, sink };
}

test("a component that throws while rendering: one stripped report and the error page, which reloads", async () => {
  const { context, page, sink } = await harness({ screen: "Throws", props: { message: "the screen broke" } });
  const errorPage = page.getByTestId("error-page");
  await errorPage.waitFor();
  const events = await reportsBefore(page, sink);
  assert.equal(events.length, 1, "exactly one error event");
  const [e] = events;
  assert.equal(e.release, "nuvra-launcher@0.4.4");
  assert.equal(e.environment, "production");
  assert.deepEqual(
    { app: e.tags?.app, organization: e.tags?.organization, project: e.tags?.project },
    { app: "nuvra-launcher", organization: "nuvra", project: "nuvra-launcher" },
  );
  assert.equal(e.exception.values.at(-1).value, "the screen broke");
  assert.equal(e.exception.values.at(-1).mechanism?.handled, true, "a handled report");
  // The client links the component stack to the error as an exception of its own.
  const stack = e.exception.values.find((v) => v.type === "React ErrorBoundary Error");
  assert.ok(stack?.stacktrace?.frames?.length > 0, "with the component stack");
  assert.equal(e.user, undefined);
  for (const key of ["cookies", "headers", "data", "query_string"]) assert.equal(e.request?.[key], undefined, key);
  assert.ok(e.request?.url?.startsWith(pages.url + "harness.html"), "the page address stays");
  const categories = (e.breadcrumbs ?? []).map((b) => b.category);
  for (const dropped of ["console", "fetch", "xhr"]) assert.ok(!categories.includes(dropped), `no ${dropped} breadcrumb`);

  // The error page: English in Persian too, full height, theme colours.
  assert.equal(await errorPage.getByRole("heading").textContent(), "Something went wrong");
  assert.equal(
    await errorPage.locator("p").textContent(),
    "The error was reported. Reloading usually gets you going again.",
  );
  const look = await errorPage.evaluate((el) => ({
    height: el.getBoundingClientRect().height,
    background: getComputedStyle(el).backgroundColor,
    muted: getComputedStyle(el.querySelector("p")).color !== getComputedStyle(el.querySelector("h1")).color,
  }));
  assert.equal(look.height, 720);
  assert.equal(look.background, "oklch(0.145 0 0)");
  assert.ok(look.muted, "the explanation is muted");
  if (process.env.NUVRA_UI_SHOTS) await page.screenshot({ path: `${process.env.NUVRA_UI_SHOTS}/error-page-fa-dark.png` });

  // Reload brings the interface back with the stored theme and language.
  await Promise.all([page.waitForEvent("load"), errorPage.getByRole("button", { name: "Reload" }).click()]);
  await page.getByTestId("recovered").waitFor();
  const root = await rootState(page);
  assert.deepEqual({ lang: root.lang, dir: root.dir, dark: root.dark }, { lang: "fa", dir: "rtl", dark: true });
  await context.close();
});

test("a failed command shown as text sends no report", async () => {
  const answers = { ...records, list_versions: { error: "version manifest: HTTP 503" } };
  const { context, page, sink } = await harness({ screen: "CommandText" }, answers);
  const text = page.getByTestId("command-text");
  await page.waitForFunction(() => document.querySelector("[data-testid=command-text]")?.textContent);
  assert.equal(await text.textContent(), "version manifest: HTTP 503");
  assert.deepEqual(await reportsBefore(page, sink), []);
  await context.close();
});

test("the default build has no report address and asks nothing outside the page's origin", async () => {
  const { context, page } = await openPage(browser, app.url, { storage: { "nuvra.lang": "fa" }, answers: records });
  const outside = [];
  page.on("request", (r) => !r.url().startsWith(app.url) && !r.url().startsWith("data:") && outside.push(r.url()));
  await page.goto(app.url);
  await page.getByTestId("wordmark").waitFor();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.evaluate(() => {
    setTimeout(() => {
      throw new Error("uncaught");
    });
    setTimeout(() => void Promise.reject(new Error("unhandled")));
  });
  await until(() => errors.includes("uncaught") && errors.includes("unhandled"), "both errors in the page");
  // A request made after both: any report of them would have been asked for before it.
  await page.evaluate(() => fetch(location.href).then((r) => r.text()));
  assert.deepEqual(outside, []);
  await context.close();
});

test("app_start once per load with the root's language", async () => {
  const { context, page } = await openPage(browser, app.url, { storage: { "nuvra.lang": "fa" }, answers: records });
  const starts = () =>
    page.evaluate(() => window.__fake.calls.filter((c) => c.name === "track_event").map((c) => c.args));
  const loaded = async () => {
    await page.getByTestId("wordmark").waitFor();
    await until(async () => (await starts()).length > 0, "app_start");
    await settled(page);
    return starts();
  };
  await page.goto(app.url);
  assert.deepEqual(await loaded(), [{ name: "app_start", data: { language: "fa" } }]);

  // Switching the language sends nothing; the next load reports the new one.
  await page.getByTestId("nav-settings").click();
  await page.getByTestId("settings-lang-en").click();
  await page.waitForFunction(() => document.documentElement.lang === "en");
  await settled(page);
  assert.equal((await starts()).length, 1);
  await page.reload();
  assert.deepEqual(await loaded(), [{ name: "app_start", data: { language: "en" } }]);
  await context.close();
});
