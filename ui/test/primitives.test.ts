import { describe, expect, it } from "vitest";
import { cn } from "../src/lib/cn";
import { keepBreadcrumb, stripReport } from "../src/lib/crash";

describe("cn", () => {
  it.each([
    ["a later utility replaces an earlier one of the same property", ["h-9 px-3", "h-8"], "px-3 h-8"],
    ["conditional maps keep the true keys", ["base", { on: true, off: false }, { "h-4": true }], "base on h-4"],
    ["a later conditional height wins too", ["h-9", { "h-8": true }], "h-8"],
    ["empty and absent lists drop out", ["", undefined, null, false, "p-2", []], "p-2"],
    ["nothing at all", [], ""],
    ["different properties both stay", ["px-3", "py-2", "text-sm"], "px-3 py-2 text-sm"],
  ] as const)("%s", (_name, input, want) => {
    expect(cn(...(input as unknown as Parameters<typeof cn>))).toBe(want);
  });
});

describe("crash report filter", () => {
  it.each([
    ["fetch", null],
    ["xhr", null],
    ["console", null],
    ["ui.click", "ui.click"],
    ["navigation", "navigation"],
    [undefined, "none"],
  ] as const)("a breadcrumb of category %s", (category, kept) => {
    const crumb = { category, message: "m" };
    const out = keepBreadcrumb(crumb);
    expect(out === null ? null : (out.category ?? "none")).toBe(kept);
  });

  it("drops the user and the request's cookies, body, headers and query, keeping the address", () => {
    const event = stripReport({
      type: undefined,
      user: { id: "1", email: "a@b" },
      request: {
        url: "http://127.0.0.1/x",
        method: "GET",
        cookies: { s: "1" },
        data: "body",
        headers: { Cookie: "s=1" },
        query_string: "token=1",
      },
      tags: { app: "nuvra-launcher" },
    });
    expect(event.user).toBeUndefined();
    expect(event.request).toEqual({ url: "http://127.0.0.1/x", method: "GET" });
    expect(event.tags).toEqual({ app: "nuvra-launcher" });
    expect(stripReport({ type: undefined, message: "no request" })).toEqual({ type: undefined, message: "no request" });
  });
});

describe("crash report set-up", () => {
  it("without an address there is no client", async () => {
    const { setupCrashReports } = await import("../src/lib/crash");
    const Sentry = await import("@sentry/react");
    expect(setupCrashReports("")).toBe(false);
    expect(Sentry.getClient()).toBeUndefined();
  });
});
