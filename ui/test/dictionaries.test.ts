import { describe, expect, it } from "vitest";
import { en } from "../src/lib/i18n/en";
import { fa } from "../src/lib/i18n/fa";

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === "string" ? [[prefix + k, v] as [string, string]] : flatten(v, `${prefix}${k}.`),
  );
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
const tags = (text: string) => [...text.matchAll(/<\/?(\w+)>/g)].map((m) => m[0]);

const enTexts = flatten(en as Tree);
const faTexts = flatten(fa as Tree);

describe("dictionaries", () => {
  it("hold the same 357 keys in the same order", () => {
    expect(enTexts).toHaveLength(357);
    expect(faTexts.map(([k]) => k)).toEqual(enTexts.map(([k]) => k));
    expect(Object.keys(en)).toHaveLength(24);
  });

  it("carry the same placeholders and tags in every text", () => {
    const faByKey = new Map(faTexts);
    for (const [key, text] of enTexts) {
      const other = faByKey.get(key)!;
      expect({ key, placeholders: placeholders(other) }).toEqual({ key, placeholders: placeholders(text) });
      expect({ key, tags: tags(other) }).toEqual({ key, tags: tags(text) });
    }
  });

  it("mark exactly the three texts that carry tags", () => {
    const tagged = enTexts.filter(([, t]) => tags(t).length > 0).map(([k]) => k);
    expect(tagged).toEqual(["account.approvePrompt", "content.noShaderLoader", "settings.envHint"]);
  });

  it("come in 15 plural pairs", () => {
    const ones = enTexts.filter(([k]) => k.endsWith("_one")).map(([k]) => k.slice(0, -4));
    const others = enTexts.filter(([k]) => k.endsWith("_other")).map(([k]) => k.slice(0, -6));
    expect(ones).toHaveLength(15);
    expect(others).toEqual(ones);
  });

  it("have no empty text, no Persian in English and Persian in every Persian text of words", () => {
    for (const [key, text] of enTexts) {
      expect({ key, empty: text.trim() === "" }).toEqual({ key, empty: false });
      expect({ key, persian: /[\u0600-\u06FF]/.test(text) }).toEqual({ key, persian: false });
    }
    // Texts that are only a placeholder, a path or a player name stay Latin in both.
    const latin = new Set(["settings.javaPathPlaceholder", "accounts.playerPlaceholder"]);
    for (const [key, text] of faTexts) {
      if (latin.has(key)) continue;
      expect({ key, persian: /[\u0600-\u06FF]/.test(text) }).toEqual({ key, persian: true });
    }
  });

  it("keep the zero-width non-joiner of Persian word forms", () => {
    const broken = ["میشود", "میشوند", "بهروزرسانی", "نمیشود", "میکند", "نمیکند", "میتواند", "کردهاید", "ها "];
    for (const [key, text] of faTexts) {
      for (const form of broken.slice(0, -1)) {
        expect({ key, form, found: text.includes(form) }).toEqual({ key, form, found: false });
      }
    }
    expect(fa.update.update).toBe("به\u200Cروزرسانی");
    expect(fa.install.dependencies_one).toContain("می\u200Cشود");
  });

  it("set numbers, versions and paths of Persian texts in left-to-right isolates", () => {
    const isolated = /\u2066\{\{(count|version|game|done|total|major|path|time|file|files|theme)\}\}\u2069/g;
    for (const [key, text] of faTexts) {
      const bare = text.replace(isolated, "").match(/\{\{(count|version|game|done|total|major|path|time|file|files|theme)\}\}/);
      expect({ key, bare: bare?.[0] ?? null }).toEqual({ key, bare: null });
    }
    expect(fa.download.files).toBe("دانلود \u2066{{done}}\u2069 از \u2066{{total}}\u2069 فایل");
    expect(fa.worlds.unsupported).toBe("دیتاپک به ماینکرفت ۱.۱۳ یا جدیدتر نیاز دارد");
  });

  it("take the account site's host from the build", () => {
    expect(en.account.approvePrompt).toBe(
      "Approve this code on <b>account.nuvra.invalid</b>, which should have opened in your browser.",
    );
    expect(fa.account.approvePrompt).toContain("<b>\u2066account.nuvra.invalid\u2069</b>");
  });
});
