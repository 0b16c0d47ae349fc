import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import i18next from "i18next";
import { setLanguage, setupLanguage, Trans, useLanguage, useTranslation } from "../src/lib/i18n";
import { applyLanguage, directionOf, readLanguage } from "../src/lib/i18n/languages";

beforeEach(() => {
  localStorage.clear();
  setupLanguage();
});
afterEach(cleanup);

describe("plurals", () => {
  it.each([
    ["en", 0, "0 servers."],
    ["en", 1, "1 server."],
    ["en", 2, "2 servers."],
    ["fa", 0, "\u20660\u2069 سرور."],
    ["fa", 1, "\u20661\u2069 سرور."],
    ["fa", 5, "\u20665\u2069 سرور."],
  ])("%s with count %i gives %s", (lng, count, text) => {
    expect(i18next.t("servers.count", { lng, count })).toBe(text);
  });

  it.each([
    ["en", 0, "_other"],
    ["en", 1, "_one"],
    ["en", 3, "_other"],
    ["fa", 0, "_one"],
    ["fa", 1, "_one"],
    ["fa", 3, "_other"],
  ])("%s picks %s for %i by the plural rule", (lng, count, suffix) => {
    // The only Persian pair whose forms differ: the verb agrees with the number.
    const expected = i18next.t(`install.dependencies${suffix}`, { lng, count });
    expect(i18next.t("install.dependencies", { lng, count })).toBe(expected);
  });
});

describe("lookup", () => {
  it("inserts values as they are, without escaping", () => {
    expect(i18next.t("update.youHave", { lng: "en", version: "<b>x</b>" })).toBe("you have <b>x</b>");
    expect(i18next.t("connect.title", { lng: "en", name: "A & B" })).toBe("Join A & B");
  });

  it("falls back to English, then to the key", () => {
    i18next.addResource("en", "translation", "probe.onlyEnglish", "only here");
    expect(i18next.t("probe.onlyEnglish", { lng: "fa" })).toBe("only here");
    expect(i18next.t("probe.nowhere", { lng: "fa" })).toBe("probe.nowhere");
  });

  it("finds every key built at run time", () => {
    const built = [
      ...["modpack", "import"].flatMap((k) => [`create.${k}`, `create.${k}Body`]),
      ...["relevance", "downloads", "follows", "updated", "newest"].map((k) => `sort.${k}`),
      ...["light", "dark", "system"].map((k) => `settings.theme_${k}`),
      ...["offline", "yggdrasil", "cached", "live"].map((k) => `accounts.origin_${k}`),
      ...["streamer", "youtuber", "both"].map((k) => `home.partnerKind.${k}`),
    ];
    for (const lng of ["en", "fa"]) {
      for (const key of built) expect(i18next.exists(key, { lng, fallbackLng: false })).toBe(true);
    }
    expect(i18next.t("nav.theme", { lng: "en", theme: "dark" })).toBe("Theme: dark");
  });
});

describe("language", () => {
  it.each([
    [null, "fa"],
    ["en", "en"],
    ["fa", "fa"],
    ["de", "fa"],
    ["EN", "fa"],
  ])("stored %s reads as %s", (stored, code) => {
    if (stored !== null) localStorage.setItem("nuvra.lang", stored);
    expect(readLanguage()).toBe(code);
  });

  it("applies code and direction to the root; unknown codes take the first entry", () => {
    applyLanguage("en");
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual(["en", "ltr"]);
    applyLanguage("xx");
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual(["fa", "rtl"]);
    expect(directionOf("xx")).toBe("ltr");
  });

  it("switches at once: stored, applied to the root, redrawn", () => {
    function Probe() {
      const { t } = useTranslation();
      const { language } = useLanguage();
      return (
        <p data-testid="probe" data-lang={language}>
          {t("common.cancel")} <Trans i18nKey="settings.envHint" components={{ c: <code /> }} />
        </p>
      );
    }
    render(<Probe />);
    expect(screen.getByTestId("probe").dataset.lang).toBe("fa");
    expect(screen.getByTestId("probe").textContent).toContain("انصراف");
    act(() => setLanguage("en"));
    expect(localStorage.getItem("nuvra.lang")).toBe("en");
    expect(document.documentElement.dir).toBe("ltr");
    const probe = screen.getByTestId("probe");
    expect(probe.textContent).toContain("Cancel");
    expect(probe.querySelector("code")?.textContent).toBe("#");
    expect(probe.textContent).toContain("One per line. Lines starting with # are ignored.");
  });
});
