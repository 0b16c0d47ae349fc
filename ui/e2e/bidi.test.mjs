// Texts in the other writing direction: a native error in English inside the Persian layout, a Persian
// server name in the English one. Each such text takes the direction of its own content, so its full
// stop stands at its end and a cut name keeps its beginning. Checked on the rendered text: the
// element's direction and where its first and last characters are drawn.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serve, shot, testPages } from "./harness.mjs";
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

const LANGS = ["fa", "en"];
const THEMES = ["light", "dark"];

// The direction of the element and the boxes of the first and last characters of its text.
function measure(locator) {
  return locator.evaluate((el) => {
    const texts = [];
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    while (walk.nextNode()) if (walk.currentNode.data.trim()) texts.push(walk.currentNode);
    const at = (node, i) => {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      const b = r.getBoundingClientRect();
      return { left: b.left, right: b.right };
    };
    const first = texts[0], last = texts.at(-1);
    const end = last.data.trimEnd().length - 1;
    const box = el.getBoundingClientRect();
    return {
      dir: getComputedStyle(el).direction,
      first: at(first, first.data.length - first.data.trimStart().length),
      last: at(last, end),
      lastChar: last.data[end],
      box: { left: box.left, right: box.right },
    };
  });
}

// A left-to-right sentence: its full stop is its rightmost character.
function assertLtrSentence(m, what) {
  assert.equal(m.dir, "ltr", `${what}: direction`);
  assert.equal(m.lastChar, ".", what);
  assert.ok(m.last.left > m.first.left, `${what}: the full stop stands right of the first letter ${JSON.stringify(m)}`);
}

async function frame(lang, theme, extra) {
  const { context, page } = await openPage(browser, app.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme }, colorScheme: theme,
    answers: { ...records, list_versions: [], list_java: [], is_installed: true, ...extra },
  });
  await page.goto(app.url);
  await page.getByTestId("wordmark").waitFor();
  return { context, page };
}

async function instanceView(lang, theme, extra) {
  const { context, page } = await openPage(browser, pages.url, {
    storage: { "nuvra.lang": lang, "nuvra.theme": theme }, colorScheme: theme, answers: { ...records, ...extra },
  });
  await page.addInitScript((f) => (window.__fixture = f), {
    screen: "InstanceView",
    props: {
      instance: { id: 1, name: "Survival", game: "1.21.1", loader: "fabric", loader_version: "0.16.9", dir: "/d", created_at: 0, last_played: null },
      installed: true, busy: false, disabled: false, note: null,
    },
  });
  await page.goto(pages.url + "harness.html");
  await page.getByTestId("instance-page").waitFor();
  return { context, page };
}

describe("outside texts", () => {
  for (const lang of LANGS) {
    for (const theme of THEMES) {
      test(`the accounts dialog's rename error and the files tab's empty folder end with their full stop (${lang} ${theme})`, async () => {
        const failure = "Only letters, numbers and underscores.";
        const { context, page } = await frame(lang, theme, { rename_offline_account: { error: failure } });
        await page.getByTestId("home-manage-accounts").click();
        const dialog = page.getByTestId("accounts-dialog");
        // The row's buttons: select, rename, forget.
        await dialog.getByTestId("account-row").first().locator("button").nth(1).click();
        const input = dialog.getByTestId("rename-input");
        assert.equal(await input.evaluate((i) => getComputedStyle(i).direction), "ltr", "the rename field is left to right");
        await input.fill("Bad Name!");
        await input.press("Enter");
        const error = dialog.getByTestId("accounts-error");
        await error.filter({ hasText: failure }).waitFor();
        assertLtrSentence(await measure(error), "rename error");
        await shot(page, `bidi-rename-${lang}-${theme}`);
        await context.close();

        const view = await instanceView(lang, theme, { instance_files: [], modrinth_installed: [], modrinth_shader_support: true });
        await view.page.locator("[data-testid=instance-tab][data-tab=files]").click();
        const empty = view.page.getByTestId("files-empty");
        await empty.filter({ hasText: "This folder is empty." }).waitFor();
        assertLtrSentence(await measure(empty), "empty folder");
        await shot(view.page, `bidi-files-empty-${lang}-${theme}`);
        await view.context.close();
      });
    }
  }
});

describe("public server", () => {
  const name = "سرور بقای نوورا با دنیای بزرگ و ماجراجویی‌های تازه برای همه";
  const description = "Our main hub. Minigames, events and a friendly crowd every evening.";
  const server = {
    id: 1, slug: "hub", name, shortDescription: description, description, iconUrl: null, bannerUrl: null,
    address: "hub.nuvra.example:25565", gameVersion: "1.21.1", loader: "paper", accentColor: null,
    status: { online: true, players: { online: 12, max: 100, list: [] }, version: "1.21.1", motd: "Welcome", checkedAt: "t" },
  };
  for (const lang of LANGS) {
    for (const theme of THEMES) {
      test(`a Persian name and an English description keep their own direction (${lang} ${theme})`, async () => {
        const { context, page } = await frame(lang, theme, { launcher_public_servers: [server] });
        const card = page.getByTestId("public-card");
        await card.waitFor();
        // On the card the name is cut: its beginning stays in sight, at the right.
        const cut = await measure(card.locator(".font-bold").first());
        assert.equal(cut.dir, "rtl");
        assert.ok(cut.first.right <= cut.box.right + 1 && cut.first.left >= cut.box.left - 1, `the first letter shows ${JSON.stringify(cut)}`);
        const short = await measure(card.locator(".text-muted-foreground.truncate").first());
        assert.equal(short.dir, "ltr");
        assert.ok(short.first.left >= short.box.left - 1 && short.first.left < short.box.left + 4, `the description starts at the left ${JSON.stringify(short)}`);

        await card.getByRole("button").first().click();
        const dialog = page.getByTestId("public-dialog");
        await dialog.waitFor();
        const title = await measure(dialog.getByTestId("public-dialog-title"));
        assert.equal(title.dir, "rtl");
        assert.ok(title.last.left < title.first.left, `the name ends at the left ${JSON.stringify(title)}`);
        assertLtrSentence(await measure(dialog.getByTestId("public-dialog-short")), "short description");
        assertLtrSentence(await measure(dialog.getByTestId("public-dialog-description")), "description");
        await shot(page, `bidi-public-dialog-${lang}-${theme}`);
        await context.close();
      });
    }
  }
});

describe("closed selects", () => {
  // Names in the script the layout does not use: a Latin one in Persian, a Persian one in English.
  const names = {
    fa: { instance: "Survival Instance Name (Test 2) with a longer tail", player: "Player_Of_The_Realm_Nuvra_2024" },
    en: { instance: "سرور بقای نوورا با دنیای بزرگ و ماجراجویی‌های تازه", player: "بازیکن‌نوورا‌با‌نامی‌بسیار‌طولانی" },
  };
  const SIZES = [{ width: 900, height: 640 }, { width: 1100, height: 760 }, { width: 1366, height: 700 }];
  for (const lang of LANGS) {
    SIZES.forEach((size, n) => {
      const theme = THEMES[n % 2];
      test(`the instance and account values keep their beginning with an ellipsis at their end (${lang} ${size.width}×${size.height} ${theme})`, async () => {
        const { instance, player } = names[lang];
        const { context, page } = await frame(lang, theme, {
          list_instances: records.list_instances.map((i, k) => (k === 0 ? { ...i, name: instance } : i)),
          list_accounts: [{ ...records.list_accounts[0], username: player, origin: "yggdrasil", server: "https://auth.example" }],
        });
        await page.setViewportSize(size);
        for (const [testId, text] of [["home-instance", instance], ["home-account", player]]) {
          const value = page.getByTestId(testId).locator("[data-slot=select-value]");
          await value.filter({ hasText: text.slice(0, 6) }).waitFor();
          const m = await value.evaluate((el) => {
            const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
            let node = null;
            while (walk.nextNode()) if (walk.currentNode.data.trim()) (node = walk.currentNode);
            const holder = node.parentElement;
            const r = document.createRange();
            r.setStart(node, 0);
            r.setEnd(node, 1);
            const first = r.getBoundingClientRect();
            const box = el.getBoundingClientRect();
            const s = getComputedStyle(holder);
            return {
              dir: s.direction,
              ellipsis: s.textOverflow === "ellipsis" && holder.scrollWidth > holder.clientWidth + 1,
              first: { left: first.left, right: first.right },
              box: { left: box.left, right: box.right },
            };
          });
          const rtl = /[\u0600-\u06FF]/.test(text);
          assert.equal(m.dir, rtl ? "rtl" : "ltr", `${testId}: the name's own direction ${JSON.stringify(m)}`);
          assert.ok(m.first.left >= m.box.left - 1 && m.first.right <= m.box.right + 1, `${testId}: the first letter shows ${JSON.stringify(m)}`);
          if (testId === "home-instance") assert.equal(m.ellipsis, true, `${testId}: cut with an ellipsis ${JSON.stringify(m)}`);
        }
        await shot(page, `bidi-selects-${lang}-${size.width}-${theme}`);
        await context.close();
      });
    });
  }
});

test("the content table's version values stand on their header's edge", async () => {
  const entry = (filename, version_number, size = 4096) => ({
    filename, enabled: true, project_id: version_number && "p", version_id: version_number && "v", version_number, size,
  });
  for (const lang of LANGS) {
    const { context, page } = await instanceView(lang, "dark", {
      modrinth_installed: { byArg: "kind", values: { mod: [entry("sodium-fabric-0.6.0.jar", "0.6.0"), entry("handmade.jar", null)], resourcepack: [], shader: [], datapack: [] } },
      modrinth_shader_support: true,
      modrinth_projects: [],
    });
    await page.getByTestId("content-row").first().waitFor();
    const edges = await page.evaluate(() => {
      const th = [...document.querySelectorAll("th")].find((h) => h.textContent === "Version" || h.textContent === "نسخه");
      const text = (el) => {
        const r = document.createRange();
        r.selectNodeContents(el);
        return r.getBoundingClientRect();
      };
      const head = text(th);
      return [...document.querySelectorAll("[data-testid=content-version]")].map((v) => {
        const b = text(v);
        return { left: b.left - head.left, right: head.right - b.right };
      });
    });
    assert.equal(edges.length, 2);
    for (const e of edges) assert.ok(Math.abs(lang === "fa" ? e.right : e.left) < 1.5, `${lang}: ${JSON.stringify(edges)}`);
    await context.close();
  }
});

test("a log's long name keeps its beginning and its extension in both layouts", async () => {
  const WORD = "Unbreakable_Single_Word_Name_Without_Any_Place_To_Wrap_It_At_All_Whatsoever";
  const PERSIAN = "گزارش بسیار طولانی بازی با نامی که در این ستون جا نمی‌شود";
  const log = (name) => ({ name, is_dir: false, size: 4096, items: null, modified: 1734000000, created: 1733000000 });
  const names = [`${WORD}.log`, `${PERSIAN}.log`, `${WORD}-2.log.gz`, "latest.log"];
  for (const lang of LANGS) {
    const { context, page } = await instanceView(lang, "dark", {
      modrinth_installed: [], modrinth_shader_support: false, modrinth_projects: [],
      instance_files: { byArg: "path", values: { logs: names.map(log) } },
    });
    await page.locator('[data-testid=instance-tab][data-tab="logs"]').click();
    await page.getByTestId("logs-file").first().waitFor();
    const files = page.getByTestId("logs-file");
    assert.equal(await files.count(), names.length);
    for (let i = 0; i < names.length; i++) {
      const m = await measure(files.nth(i));
      const inside = (c) => c.left >= m.box.left - 0.5 && c.right <= m.box.right + 0.5;
      assert.ok(inside(m.first), `${lang} ${names[i]}: its first letter shows ${JSON.stringify(m)}`);
      assert.ok(inside(m.last) && m.lastChar === names[i].at(-1), `${lang} ${names[i]}: its extension shows ${JSON.stringify(m)}`);
    }
    // A name that fits stands on the layout's start edge, as the texts around it.
    const short = await files.nth(names.length - 1).evaluate((b) => {
      const r = document.createRange();
      r.selectNodeContents(b);
      const [t, box, s] = [r.getBoundingClientRect(), b.getBoundingClientRect(), getComputedStyle(b)];
      return { left: t.left - box.left - parseFloat(s.paddingLeft), right: box.right - parseFloat(s.paddingRight) - t.right };
    });
    assert.ok(Math.abs(lang === "fa" ? short.right : short.left) < 1, `${lang}: ${JSON.stringify(short)}`);
    await shot(page, `bidi-logs-${lang}`);
    await context.close();
  }
});
