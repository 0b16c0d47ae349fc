// Runs the checks the window test reads back: each answer (or error text) goes into one record, which
// is stored as the "javaArgs" text of the settings through save_settings.
const api = window.__nuvra;
const call = async (name, args) => {
  try {
    return { ok: await api.invoke(name, args) };
  } catch (e) {
    return { err: typeof e === "string" ? e : `not a string: ${e}` };
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const r = {};

// The update run: the test seeds javaArgs with "update-test" and serves an update.
{
  const seeded = await call("get_settings");
  if (seeded.ok && seeded.ok.javaArgs === "update-test") {
    const u = {};
    const events = [];
    api.listen("probe:update", (e) => events.push(e));
    u.check = await call("plugin:updater|check", {});
    u.install = await call("plugin:updater|download_and_install", {
      handle: u.check.ok ? u.check.ok.handle : -1,
      channel: "probe:update",
    });
    u.events_at_answer = events.slice();
    u.exit = await call("plugin:process|exit", {});
    const settings = seeded.ok;
    settings.javaArgs = JSON.stringify(u);
    await call("save_settings", { settings });
    await call("plugin:process|restart", {});
    await new Promise(() => {});
  }
}

// The drop run: the test seeds javaArgs with "drop-test", waits for "drop-ready", then drags files
// onto the window; the events up to the drop are stored.
{
  const seeded = await call("get_settings");
  if (seeded.ok && seeded.ok.javaArgs === "drop-test") {
    const settings = seeded.ok;
    const events = [];
    api.listen("window:drag-drop", async (e) => {
      events.push(e);
      if (e.type !== "drop") return;
      settings.javaArgs = JSON.stringify({ events });
      await call("save_settings", { settings });
    });
    settings.javaArgs = "drop-ready";
    await call("save_settings", { settings });
    await new Promise(() => {});
  }
}

// The file dialog run: the test seeds javaArgs with "dialog-test", finds the dialog and closes it.
{
  const seeded = await call("get_settings");
  if (seeded.ok && seeded.ok.javaArgs === "dialog-test") {
    const d = {};
    d.bad = await call("plugin:dialog|open", { options: { multiple: "yes" } });
    d.open = await call("plugin:dialog|open", {
      options: { multiple: true, directory: false, title: "Probe open", filters: [{ name: "Minecraft datapacks", extensions: ["zip"] }] },
    });
    const settings = seeded.ok;
    settings.javaArgs = JSON.stringify(d);
    await call("save_settings", { settings });
    await new Promise(() => {});
  }
}

r.inline = window.__inlineRan === true;
{
  const s = document.createElement("script");
  s.textContent = "window.__injected = true;";
  document.head.append(s);
  r.injected = window.__injected === true;
}

r.app_version = await call("app_version");
r.memory = await call("system_memory_mb");
r.settings = await call("get_settings");
r.unknown = await call("no_such_command", {});
r.acl_exit = await call("plugin:process|exit", {});
r.acl_message = await call("plugin:dialog|message", {});
r.acl_unknown_plugin = await call("plugin:nothing|at_all", {});
r.granted_not_built = await call("plugin:window|scale_factor", {});
r.is_maximized = await call("plugin:window|is_maximized", {});
r.title = await call("plugin:window|title", {});
r.opener_scope = await call("plugin:opener|open_url", { url: "file:///etc/passwd" });
r.bad_args = await call("save_settings", { settings: 5 });
r.raw = await call("app_version", new Uint8Array([1, 2, 3]));

// Several in flight at once, answered in any order.
r.parallel = (await Promise.all([1, 2, 3, 4, 5].map(() => call("app_version")))).map((a) => a.ok);

// Events: two listeners, one removed after the first event.
{
  const first = [];
  const second = [];
  api.listen("probe:ping", (p) => first.push(p));
  const un = api.listen("probe:ping", (p) => second.push(p));
  await call("plugin:event|emit", { event: "probe:ping", payload: { n: 1, text: "سلام" } });
  await sleep(100);
  un();
  await call("plugin:event|emit", { event: "probe:ping", payload: { n: 2 } });
  await sleep(100);
  r.events = { first, second };
}

// Files from the scheme.
{
  const js = await fetch("/assets/probe.js");
  r.js_type = js.headers.get("content-type");
  r.csp = js.headers.get("content-security-policy");
  r.percent = (await (await fetch("/assets/probe%2Ddata.txt")).text()).trim();
  r.fallback = (await (await fetch("/nothing.js")).text()).includes("<title>Probe</title>");
}

// Leaving our own scheme is refused: the page stays and goes on.
r.popup = window.open("https://example.invalid/") === null;
location.href = "https://example.invalid/";
await sleep(300);
r.stayed = location.origin;

const settings = r.settings.ok;
settings.javaArgs = JSON.stringify(r);
r.saved = await call("save_settings", { settings });
document.getElementById("status").textContent = r.saved.err ? `FAILED ${r.saved.err}` : "PROBE DONE";
