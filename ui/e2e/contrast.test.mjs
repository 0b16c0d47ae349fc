// Contrast of the light and dark themes where the theme tokens are easiest to get wrong: a switch
// turned off against what it stands on and the keyboard focus ring against what surrounds it (3:1),
// and the texts of the error banner, the "Coming soon" badges, a Play button that cannot be pressed,
// a public server's "Online", the connect dialog's versions of another game, the install dialog's
// word of success and every text drawn under a fade (4.5:1). The colours are the ones the page
// computes from the tokens, laid over each other as the page paints them: every background from the
// root down, each element's opacity over what lies behind it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { inflateSync } from "node:zlib";
import { launch, openPage, serve, shot, still, testPages } from "./harness.mjs";
import { records } from "./fake-shell.mjs";

let server, pages, browser;
before(async () => {
  server = await serve();
  pages = await serve(testPages);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
  pages?.close();
});

// A CSS colour as computed by the page: rgb(), oklch(), oklab() or color(srgb), with its alpha.
function parse(css) {
  const m = /^(rgba?|oklch|oklab|color)\((.*)\)$/.exec(css.trim());
  assert.ok(m, `a colour the test reads: ${css}`);
  let [body, alpha = "1"] = m[2].split("/").map((s) => s.trim());
  let parts = body.split(/[\s,]+/).filter(Boolean);
  if (m[1] === "rgba" || (m[1] === "rgb" && parts.length === 4)) alpha = parts.pop();
  const a = alpha.endsWith("%") ? parseFloat(alpha) / 100 : parseFloat(alpha);
  const num = (s, scale = 1) => (s.endsWith("%") ? (parseFloat(s) / 100) * scale : s === "none" ? 0 : parseFloat(s));
  if (m[1] === "rgb" || m[1] === "rgba") return [...parts.map((p) => num(p, 255)), a];
  if (m[1] === "color") {
    assert.equal(parts[0], "srgb", css);
    return [...parts.slice(1).map((p) => num(p) * 255), a];
  }
  const L = num(parts[0]);
  let A, B;
  if (m[1] === "oklch") {
    const C = num(parts[1], 0.4), h = (num(parts[2]) * Math.PI) / 180;
    [A, B] = [C * Math.cos(h), C * Math.sin(h)];
  } else [A, B] = [num(parts[1], 0.4), num(parts[2], 0.4)];
  const l = (L + 0.3963377774 * A + 0.2158037573 * B) ** 3;
  const mm = (L - 0.1055613458 * A - 0.0638541728 * B) ** 3;
  const s = (L - 0.0894841775 * A - 1.291485548 * B) ** 3;
  const lin = [4.0767416621 * l - 3.3077115913 * mm + 0.2309699292 * s, -1.2684380046 * l + 2.6097574011 * mm - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * mm + 1.707614701 * s];
  const gamma = (x) => (x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055);
  return [...lin.map((x) => Math.min(1, Math.max(0, gamma(x))) * 255), a];
}

const over = (top, back) => [0, 1, 2].map((i) => top[i] * top[3] + back[i] * (1 - top[3])).concat(1);
const mix = (back, front, t) => [0, 1, 2].map((i) => back[i] * (1 - t) + front[i] * t).concat(1);
const luminance = (c) =>
  c.slice(0, 3).map((v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
const ratio = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

// The pixels of a screenshot as Chromium writes it: 8-bit RGB or RGBA, not interlaced.
function pixels(png) {
  let width, height, channels;
  const data = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const kind = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === "IHDR") {
      [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
      assert.ok(body[8] === 8 && (body[9] === 2 || body[9] === 6) && body[12] === 0, "an 8-bit RGB(A) picture, not interlaced");
      channels = body[9] === 6 ? 4 : 3;
    } else if (kind === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + x] = (raw[y * (stride + 1) + 1 + x] + predicted) & 0xff;
    }
  }
  return Array.from({ length: width * height }, (_, i) => [out[i * channels], out[i * channels + 1], out[i * channels + 2], 1]);
}

// A text's contrast as drawn: the pixel of the element's picture that stands out most from its most
// common colour (the fill behind the text). Small text never reaches its full colour at its edges,
// so this is what its darkest (or, on a dark fill, lightest) pixels read at.
async function drawnContrast(locator) {
  await still(locator.page());
  const seen = pixels(await locator.screenshot({ animations: "disabled" }));
  const counts = new Map();
  for (const p of seen) counts.set(p.join(), (counts.get(p.join()) ?? 0) + 1);
  const fill = [...counts].sort((a, b) => b[1] - a[1])[0][0].split(",").map(Number);
  return Math.max(...seen.map((p) => ratio(p, fill)));
}

// What the page paints of the element found by `selector`: each element from the root down with its
// background and opacity, the element's text colour and its border colour.
async function layers(page, selector) {
  return page.evaluate((selector) => {
    const el = document.querySelector(selector);
    if (!el) return null;
    const chain = [];
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      chain.unshift({ bg: s.backgroundColor, opacity: Number(s.opacity) });
    }
    const s = getComputedStyle(el);
    // Whether its border takes the ring colour: the token as the page computes it.
    const probe = document.body.appendChild(document.createElement("span"));
    probe.style.color = "var(--ring)";
    const ring = getComputedStyle(probe).color;
    probe.remove();
    return {
      chain, color: s.color, border: s.borderTopColor, borderWidth: parseFloat(s.borderTopWidth), shadow: s.boxShadow,
      focusBorder: s.borderTopColor === ring,
    };
  }, selector);
}

// The colour at a pixel of the element: its text (or its border) over every background from the
// root down, each group faded over what lies behind it; `depth` stops the chain early.
function seen(l, { top = null, depth = l.chain.length } = {}) {
  const paint = (i, back) => {
    if (i === depth) return top ? over(top, back) : back;
    const inner = paint(i + 1, over(parse(l.chain[i].bg), back));
    return mix(back, inner, l.chain[i].opacity);
  };
  return paint(0, [255, 255, 255, 1]);
}
const textContrast = (l) => ratio(seen(l, { top: parse(l.color) }), seen(l));
// A control against what it stands on: its fill, or its border where that stands out more.
function controlContrast(l) {
  const page = seen(l, { depth: l.chain.length - 1 });
  const fill = seen(l);
  const n = l.chain.length - 1;
  const edge = seen({ ...l, chain: [...l.chain.slice(0, n), { ...l.chain[n], bg: "rgba(0, 0, 0, 0)" }] }, { top: over(parse(l.border), parse(l.chain[n].bg)) });
  return Math.max(ratio(fill, page), ratio(edge, page));
}

// The focus ring of a focused control: its halo (the widest box shadow) over what the control stands
// on, or over its own fill when drawn inside, and its border where that is drawn too; each against
// what lies beside it.
function ringContrast(l) {
  const shadows = l.shadow === "none" ? [] : l.shadow.split(/,(?![^(]*\))/).map((x) => x.trim());
  const rings = shadows
    .map((x) => ({ inset: /\binset\b/.test(x), color: /^(\w+\([^)]*\))/.exec(x)?.[1], spread: parseFloat(x.replace(/^\w+\([^)]*\)/, "").trim().split(/\s+/)[3] ?? "0") }))
    .filter((r) => r.color && r.spread >= 2 && parse(r.color)[3] > 0);
  assert.ok(rings.length, `a ring: ${l.shadow}`);
  const halo = rings.sort((a, b) => b.spread - a.spread)[0];
  const page = seen(l, { depth: l.chain.length - 1 });
  const fill = seen(l);
  const behind = halo.inset ? fill : page;
  const found = { halo: ratio(over(parse(halo.color), behind), behind) };
  // A border that focus paints in the ring colour, against the same surface.
  if (l.borderWidth > 0 && l.focusBorder) found.border = ratio(over(parse(l.border), page), page);
  return found;
}

// Gives the element keyboard focus, as Tab would: a key first, so the page counts it as keyboard focus.
async function keyboardFocus(page, selector) {
  await page.keyboard.press("Shift");
  await page.locator(selector).first().focus();
  await still(page);
}

const publicServer = {
  id: 1, slug: "hub", name: "Nuvra Hub", shortDescription: "Minigames", description: "", iconUrl: null, bannerUrl: null,
  address: "hub.nuvra.example:25565", gameVersion: "1.21.1", loader: "paper", accentColor: null,
  status: { online: true, players: { online: 12, max: 100, list: [] }, version: "1.21.1", motd: "Welcome", checkedAt: "t" },
};

for (const theme of ["light", "dark"]) {
  test(`${theme}: banner, Coming soon, a disabled Play and a server's Online read at 4.5:1; a switch turned off stands out at 3:1`, async () => {
    const { context, page } = await openPage(browser, server.url, {
      storage: { "nuvra.lang": "en", "nuvra.theme": theme },
      colorScheme: theme,
      // A failed version list sets the banner; without accounts Play cannot be pressed.
      answers: {
        ...records, list_versions: { error: "version manifest: 503 Service Unavailable" }, list_accounts: [], list_java: [],
        launcher_public_servers: [publicServer],
      },
    });
    await page.goto(server.url);
    await page.getByTestId("error-banner").waitFor();
    await page.getByTestId("home-add-account").waitFor();
    // The public server card's status word, found by its text.
    await page.getByTestId("public-card").getByText("Online", { exact: true }).evaluate((el) => el.setAttribute("data-measure", "online"));
    await shot(page, `contrast-home-${theme}`);
    const found = {};
    for (const [name, selector] of [
      ["banner", "[data-testid=error-banner]"],
      ["soon", "[data-testid=tile-soon] > span:last-child"],
      ["play", "[data-testid=home-play]:disabled"],
      ["online", "[data-measure=online]"],
    ]) {
      const l = await layers(page, selector);
      assert.ok(l, `${name} is on the page`);
      found[name] = textContrast(l);
    }
    // Coming soon is small: what its letters read at as drawn, not only as its colours say.
    found.soonDrawn = await drawnContrast(page.locator("[data-testid=tile-soon] [data-testid=soon-badge]"));
    // The create dialog's set-up kinds that are not there yet.
    await page.getByTestId("nav-create").click();
    // Measured once the dialog has faded in: halfway, its opacity says nothing of the colours.
    await page.locator("[role=dialog] [data-slot=badge]").first().waitFor();
    await still(page);
    const soon = await layers(page, "[role=dialog] [data-slot=badge]");
    assert.ok(soon, "the create dialog shows a Coming soon badge");
    found.createSoon = textContrast(soon);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    // The connect dialog: an instance of another game, faded, with its version in amber.
    await page.getByTestId("public-connect").click();
    await page.locator("[data-testid=connect-entry][data-matches=false]").waitFor();
    await still(page);
    await page.locator("[data-testid=connect-entry][data-matches=false] [data-testid=connect-version] ~ span:last-child").evaluate((el) => el.setAttribute("data-measure", "loader"));
    for (const [name, selector] of [
      ["connectVersion", "[data-testid=connect-entry][data-matches=false] [data-testid=connect-version]"],
      ["connectLoader", "[data-measure=loader]"],
      ["connectName", "[data-testid=connect-entry][data-matches=false] [data-testid=connect-name]"],
      ["connectMatching", "[data-testid=connect-entry][data-matches=true] [data-testid=connect-version]"],
    ]) found[name] = textContrast(await layers(page, selector));
    await shot(page, `contrast-connect-${theme}`);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    // A switch turned off, in the settings dialog.
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("settings-section-game").click();
    await page.locator("[role=dialog] [data-slot=switch][data-state=unchecked]").first().waitFor();
    await still(page);
    found.switchOff = controlContrast(await layers(page, "[role=dialog] [data-slot=switch][data-state=unchecked]"));
    await shot(page, `contrast-settings-${theme}`);

    const low = Object.entries(found).filter(([name, r]) => r < (name === "switchOff" ? 3 : 4.5));
    assert.deepEqual(low, [], JSON.stringify(found));
    await context.close();
  });
}

for (const theme of ["light", "dark"]) {
  test(`${theme}: the install dialog's word of success reads at 4.5:1`, async () => {
    const hit = { project_id: "AANobbMI", title: "Sodium" };
    const version = {
      id: "v1", project_id: hit.project_id, name: "Sodium 0.5.11", version_number: "0.5.11", version_type: "release", loaders: ["fabric"],
      game_versions: ["1.21.1"], dependencies: [], files: [], date_published: "2024-05-01T10:00:00Z", offline: false, content_kind: "mod",
    };
    const { context, page } = await openPage(browser, pages.url, {
      storage: { "nuvra.lang": "en", "nuvra.theme": theme },
      colorScheme: theme,
      answers: {
        ...records,
        modrinth_instance_fit: [{ id: 1, name: "Survival", game: "1.21.1", loader: "fabric", installed: false, status: "ok" }],
        modrinth_plan: [version],
        modrinth_install: ["sodium-0.5.11.jar"],
      },
    });
    await page.goto(`${pages.url}harness.html?fixture=${encodeURIComponent(JSON.stringify({ screen: "InstallDialog", props: { hit } }))}`);
    await page.getByTestId("fit-1").getByTestId("fit-install").click();
    const message = page.getByTestId("fit-message");
    await message.waitFor();
    await still(page);
    await shot(page, `contrast-install-${theme}`);
    const ok = textContrast(await layers(page, "[data-testid=fit-message]"));
    assert.ok(ok >= 4.5, `${await message.textContent()}: ${ok.toFixed(2)}:1`);
    await context.close();
  });

  test(`${theme}: the keyboard focus ring stands out at 3:1 from what surrounds it`, async () => {
    const { context, page } = await openPage(browser, server.url, {
      storage: { "nuvra.lang": "en", "nuvra.theme": theme },
      colorScheme: theme,
      answers: {
        ...records, list_versions: [], list_java: [], is_installed: true, "plugin:window|is_maximized": false,
        // Enough of them that their row scrolls and shows its buttons.
        launcher_public_servers: [1, 2, 3, 4, 5, 6].map((id) => ({ ...publicServer, id, slug: `hub${id}` })),
      },
    });
    await page.addInitScript(() => (window.webkit = { messageHandlers: { nuvra: {} } }));
    await page.goto(server.url);
    await page.getByTestId("public-card").first().waitFor();
    const found = {};
    const measure = async (name, selector) => {
      await keyboardFocus(page, selector);
      const l = await layers(page, `${selector}:focus-visible`);
      assert.ok(l, `${name} takes keyboard focus`);
      for (const [part, r] of Object.entries(ringContrast(l))) found[`${name} ${part}`] = r;
    };
    // On the page, on a card, in the title bar and in the sidebar.
    await measure("sidebar", "[data-testid=nav-home]");
    await measure("play", "[data-testid=home-play]");
    await measure("outline button", "[data-testid=public-strip] [data-testid=scroll-right]");
    await measure("card button", "[data-testid=public-connect]");
    await measure("window button", "[data-testid=title-bar] button[aria-label=Close]");
    // In a dialog: a row of the connect dialog, and a field and a switch of the settings.
    await page.getByTestId("public-connect").first().click();
    await page.getByTestId("connect-entry").first().waitFor();
    await still(page);
    await measure("connect row", "[data-testid=connect-entry]");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("settings-section-game").click();
    await page.locator("[role=dialog] [data-slot=switch]").first().waitFor();
    await still(page);
    await measure("switch", "[role=dialog] [data-slot=switch]");
    await measure("field", "[role=dialog] [data-slot=input]");
    await shot(page, `contrast-focus-${theme}`);
    const low = Object.entries(found).filter(([, r]) => r < 3);
    assert.deepEqual(low, [], JSON.stringify(found));
    await context.close();
  });
}

// Marks every text the page draws under a fade (its own opacity, or an element's around it, below 1)
// and answers their selectors; with a dialog open, only the dialog's. A pressable control's own
// disabled state is left out: it is an inactive control, not a text to read.
async function fadedTexts(page, prefix) {
  return page.evaluate((prefix) => {
    const found = [];
    const scope = document.querySelector("[role=dialog]") ?? document.body;
    for (const el of scope.querySelectorAll("*")) {
      if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === "hidden") continue;
      let fader = null;
      for (let e = el; e; e = e.parentElement) if (Number(getComputedStyle(e).opacity) < 1) fader ??= e;
      if (!fader || fader.matches("[data-slot=button]:disabled, [data-disabled]")) continue;
      const id = `${prefix}-${found.length}`;
      el.setAttribute("data-faded", id);
      found.push({ id, text: el.textContent.trim().slice(0, 40) });
    }
    return found;
  }, prefix);
}

for (const theme of ["light", "dark"]) {
  test(`${theme}: every text under a fade reads at 4.5:1 (home tiles, create options, connect rows, worlds)`, async () => {
    const found = {};
    const measure = async (page, where) => {
      await still(page);
      const texts = await fadedTexts(page, where);
      assert.ok(texts.length > 0, `${where} has faded texts`);
      for (const { id, text } of texts) found[`${where}: ${text}`] = textContrast(await layers(page, `[data-faded="${id}"]`));
    };
    const app = await openPage(browser, server.url, {
      storage: { "nuvra.lang": "en", "nuvra.theme": theme },
      colorScheme: theme,
      answers: { ...records, list_versions: [], list_java: [], is_installed: true, launcher_public_servers: [publicServer] },
    });
    let page = app.page;
    await page.goto(server.url);
    await page.getByTestId("tile-soon").first().waitFor();
    await measure(page, "home");
    await page.getByTestId("nav-create").click();
    await page.locator("[role=dialog] [data-testid=soon-badge]").first().waitFor();
    await measure(page, "create");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    // The instance "Vanilla" is of another game than the server's.
    await page.getByTestId("public-connect").click();
    await page.locator("[data-testid=connect-entry][data-matches=false]").waitFor();
    await measure(page, "connect");
    await shot(page, `contrast-faded-connect-${theme}`);
    await app.context.close();

    const harness = await openPage(browser, pages.url, {
      storage: { "nuvra.lang": "en", "nuvra.theme": theme },
      colorScheme: theme,
      answers: {
        ...records, modrinth_installed: [], modrinth_shader_support: false, modrinth_projects: [],
        list_worlds: [
          { id: "New World", name: "New World", game: "1.21.1", modified_at: 1734000000, datapack_count: 2, supports_datapacks: true },
          { id: "Old Times", name: "Old Times", game: "1.12.2", modified_at: 1600000000, datapack_count: 0, supports_datapacks: false },
        ],
      },
    });
    page = harness.page;
    const instance = records.list_instances[0];
    await page.addInitScript((f) => (window.__fixture = f), {
      screen: "InstanceView", props: { instance, installed: true, busy: false, disabled: false, note: null },
    });
    await page.goto(pages.url + "harness.html");
    await page.locator('[data-testid=instance-tab][data-tab="worlds"]').click();
    await page.locator('[data-testid=world][data-world="Old Times"]').waitFor();
    await measure(page, "worlds");
    await shot(page, `contrast-faded-worlds-${theme}`);
    await harness.context.close();

    const low = Object.entries(found).filter(([, r]) => r < 4.5);
    assert.deepEqual(low, [], JSON.stringify(found));
  });
}
