// A burst of 50,000 "game:log" events into the interface in headless Chromium with the fake native
// side: the time until the last line shows in the console, and the longest task meanwhile.
// Goal: under 1 s to the last line, no task over 100 ms.
// Then 300 lines of 1 MiB each and one short line after them: the time until that last line shows,
// what the console then holds (characters) and the page's JavaScript heap. Goal: the console holds
// no more than its bound of a few MiB, the heap stays far below the 300 MiB that came in.
// Usage: NUVRA_UI_DIST=build/ui/dist node bench/ui_log_burst.mjs
import { launch, openPage, serve } from "../ui/e2e/harness.mjs";
import { records } from "../ui/e2e/fake-shell.mjs";

const LINES = 50_000;
const LONG_LINES = 300;
// The shell delivers each event as its own call into the page, so the burst arrives as one task per
// event (NUVRA_BENCH_PER_TASK groups more into one task), one after another. The same delivery with no
// listener at all is measured too: the part of the time that is the browser's, not the interface's.
const PER_TASK = Number(process.env.NUVRA_BENCH_PER_TASK ?? 1);

const server = await serve();
const browser = await launch();
try {
  const { context, page } = await openPage(browser, server.url, {
    storage: { "nuvra.lang": "en" }, answers: { ...records, list_versions: [], list_java: [], is_installed: true },
  });
  await page.goto(server.url);
  await page.getByTestId("wordmark").waitFor();
  await page.evaluate(() => window.__fake.emit("game:log", "first"));
  await page.getByTestId("console-toggle").click();
  await page.getByTestId("console-lines").waitFor();

  const result = await page.evaluate(
    ({ lines, perTask }) =>
      new Promise((done) => {
        const tasks = [];
        const observer = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) tasks.push(e.duration);
        });
        observer.observe({ type: "longtask" });
        const shown = document.querySelector("[data-testid=console-lines]");
        const last = `line ${lines}`;
        const channel = new MessageChannel();
        let sent = 0;
        const t0 = performance.now();
        channel.port1.onmessage = () => {
          for (let i = 0; i < perTask && sent < lines; i++) window.__fake.emit("game:log", `line ${++sent}`);
          if (sent < lines) channel.port2.postMessage(0);
        };
        channel.port2.postMessage(0);
        const check = () => {
          if (shown.textContent.endsWith(last)) {
            const ms = performance.now() - t0;
            // Long tasks are reported after they end: give the observer a moment.
            setTimeout(() => {
              observer.disconnect();
              done({ ms, longTasks: tasks, held: shown.textContent.split("\n").length });
            }, 200);
          } else {
            requestAnimationFrame(check);
          }
        };
        requestAnimationFrame(check);
      }),
    { lines: LINES, perTask: PER_TASK },
  );
  const bare = await page.evaluate(
    ({ lines, perTask }) =>
      new Promise((done) => {
        const channel = new MessageChannel();
        let sent = 0;
        const t0 = performance.now();
        channel.port1.onmessage = () => {
          for (let i = 0; i < perTask && sent < lines; i++) window.__fake.emit("bench:nobody", `line ${++sent}`);
          if (sent < lines) channel.port2.postMessage(0);
          else done(performance.now() - t0);
        };
        channel.port2.postMessage(0);
      }),
    { lines: LINES, perTask: PER_TASK },
  );
  const longest = result.longTasks.length ? Math.max(...result.longTasks) : 0;
  console.log(`last of ${LINES} lines (${PER_TASK} per task) shown after ${result.ms.toFixed(0)} ms (goal < 1000 ms); ${result.held} lines held`);
  console.log(`the same delivery with no listener: ${bare.toFixed(0)} ms`);
  console.log(
    result.longTasks.length
      ? `longest task ${longest.toFixed(0)} ms, ${result.longTasks.length} over 50 ms (goal: none over 100 ms)`
      : "no task over 50 ms (goal: none over 100 ms)",
  );
  console.log(result.ms < 1000 && longest <= 100 ? "goal met" : "GOAL MISSED");

  const long = await page.evaluate(
    ({ lines, size }) =>
      new Promise((done) => {
        const shown = document.querySelector("[data-testid=console-lines]");
        const heap = () => (performance.memory ? performance.memory.usedJSHeapSize / 1048576 : NaN);
        const before = heap();
        const channel = new MessageChannel();
        let sent = 0;
        const t0 = performance.now();
        // Each line a string of its own, as each event's payload is.
        channel.port1.onmessage = () => {
          if (sent < lines) {
            window.__fake.emit("game:log", String(++sent).padEnd(size, "x"));
            channel.port2.postMessage(0);
          } else {
            window.__fake.emit("game:log", "after the long lines");
          }
        };
        channel.port2.postMessage(0);
        const check = () => {
          if (shown.textContent.endsWith("after the long lines")) {
            done({ ms: performance.now() - t0, chars: shown.textContent.length, before, after: heap() });
          } else {
            requestAnimationFrame(check);
          }
        };
        requestAnimationFrame(check);
      }),
    { lines: LONG_LINES, size: 1 << 20 },
  );
  console.log(
    `${LONG_LINES} lines of 1 MiB: the line after them shown after ${long.ms.toFixed(0)} ms; the console holds ` +
      `${(long.chars / 1048576).toFixed(1)} Mi characters; JavaScript heap ${long.before.toFixed(0)} MiB before, ` +
      `${long.after.toFixed(0)} MiB after`,
  );
  await context.close();
} finally {
  await browser.close();
  server.close();
}
