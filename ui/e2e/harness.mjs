// Serves the built page on 127.0.0.1 with the shell's content policy and drives Debian's Chromium.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { readFileSync, existsSync, statSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

export const dist = process.env.NUVRA_UI_DIST ?? new URL("../dist", import.meta.url).pathname;
const configPath = process.env.NUVRA_APP_CONFIG ?? new URL("../../config/app.json", import.meta.url).pathname;

const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

// The policy as the shell sends it: the configured directives by name, with the hashes of the entry
// page's inline scripts added to script-src.
// The test pages are served with the configuration the build generated for their report address
// (its origin in connect-src); from a source tree, the build placeholders of config/app.json are
// filled in here the same way.
export const testDist = process.env.NUVRA_UI_TEST_DIST ?? new URL("../test-dist", import.meta.url).pathname;
const testConfig = process.env.NUVRA_UI_TEST_CONFIG;
export const crashReceiver = "http://127.0.0.1:7357";
export const testPages = { root: testDist, config: testConfig, fill: testConfig ? {} : { NUVRA_CRASH_CONNECT: ` ${crashReceiver}` } };

export function shellPolicy(html, { config = configPath, fill = {} } = {}) {
  const text = readFileSync(config, "utf8").replace(/@([A-Z_]+)@/g, (_, name) => fill[name] ?? "");
  const directives = JSON.parse(text).app.security.csp;
  const digests = [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script/gi)].map(
    (m) => `'sha256-${createHash("sha256").update(m[1]).digest("base64")}'`,
  );
  return Object.keys(directives)
    .sort()
    .map((name) => {
      const value = name === "script-src" ? [directives[name], ...digests].join(" ") : directives[name];
      return value ? `${name} ${value}` : name;
    })
    .join("; ");
}

export async function serve({ root = dist, config = configPath, fill = {} } = {}) {
  const server = createServer((req, res) => {
    let path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    let file = join(root, path);
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, "index.html");
    if (!existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    // Each page carries the hashes of its own inline scripts, as the shell's policy for it would.
    const page = extname(file) === ".html" ? readFileSync(file, "utf8") : null;
    res.writeHead(200, {
      "Content-Type": types[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": shellPolicy(page ?? "", { config: config ?? configPath, fill }),
    });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// Resolves once every animation and transition under `target` (a locator, or the whole page) that
// has an end has run to it, so what is measured or shot is where it comes to rest.
export async function still(target) {
  const scope = "evaluate" in target && "goto" in target ? target.locator(":root") : target;
  await scope.evaluate((el) =>
    Promise.all(
      el
        .getAnimations({ subtree: true })
        .filter((a) => a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime))
        .map((a) => a.finished.catch(() => {})),
    ),
  );
}

// Lets what the page has in hand run: the effects of the last render, timers already due and the
// media-query changes delivered with the next frames. It counts the page's frames, not time.
export async function settled(page, frames = 2) {
  await page.evaluate(
    (frames) =>
      new Promise((done) => {
        const next = (n) => (n ? requestAnimationFrame(() => next(n - 1)) : setTimeout(done, 0));
        next(frames);
      }),
    frames,
  );
}

// How long any wait of these tests holds out for its condition (Playwright's own waits too): room for
// a machine many times slower than a quiet one, where a page load alone can take seconds.
export const WAIT_MS = 60_000;

// Polls `check` (in Node) until it returns something truthy, for up to `timeout` ms.
export async function until(check, what, { timeout = WAIT_MS, every = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// NUVRA_UI_SHOTS=DIR keeps screenshots there to look at (once the page's animations have ended);
// without it a shot is skipped.
export async function shot(page, name, { fullPage = false } = {}) {
  const dir = process.env.NUVRA_UI_SHOTS;
  if (!dir) return;
  await still(page);
  await page.screenshot({ path: `${dir}/${name}.png`, fullPage });
}

// With `scrollBars`, the browser draws the page's scroll bars as the window does, taking their room;
// by default headless Chromium hides them.
export async function launch({ scrollBars = false } = {}) {
  return chromium.launch({
    executablePath: process.env.NUVRA_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    ignoreDefaultArgs: scrollBars ? ["--hide-scrollbars"] : [],
  });
}

// A page with the fake shell bridge and, when given, seeded storage; CSP refusals are collected.
export async function openPage(browser, url, { storage, blockedStorage, colorScheme = "dark", answers = {}, deferred = [] } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 1100, height: 720 } });
  context.setDefaultTimeout(WAIT_MS);
  // The test pages report crashes to 127.0.0.1:7357: the request is answered here, in the browser, so
  // no page ever reaches a real port there (a test's own page route takes precedence).
  await context.route(`${crashReceiver}/**`, (r) => r.fulfill({ status: 200, contentType: "application/json", body: "{}" }));
  const page = await context.newPage();
  const { installFakeShell } = await import("./fake-shell.mjs");
  await page.addInitScript(installFakeShell, { answers, deferred });
  await page.addInitScript(
    ({ storage, blockedStorage }) => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
      if (blockedStorage) {
        Object.defineProperty(window, "localStorage", {
          get() {
            throw new DOMException("storage is blocked", "SecurityError");
          },
        });
      } else if (storage && !sessionStorage.getItem("__seeded")) {
        // Seeded once per context, so a reload keeps what the page stored.
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem("__seeded", "1");
      }
    },
    { storage, blockedStorage },
  );
  return { context, page };
}

export async function rootState(page) {
  return page.evaluate(() => {
    const r = document.documentElement;
    return {
      dark: r.classList.contains("dark"),
      background: r.style.backgroundColor,
      colorScheme: r.style.colorScheme,
      lang: r.lang,
      dir: r.dir,
    };
  });
}
