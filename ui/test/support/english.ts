import { afterEach, beforeEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setupLanguage } from "../../src/lib/i18n";

// Each test in English, its render and its fake native side gone afterwards.
export function inEnglish() {
  beforeEach(() => {
    localStorage.setItem("nuvra.lang", "en");
    setupLanguage();
  });
  afterEach(() => {
    cleanup();
    delete window.__nuvra;
  });
}
