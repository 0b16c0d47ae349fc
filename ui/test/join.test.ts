import { describe, expect, it } from "vitest";
import { cleanServerName, isJoinAddress, joinInstanceName, joinLoader } from "../src/screens/instances/join";
import { rankInstances } from "../src/screens/instances/rankInstances";
import { specOf } from "../src/lib/spec";
import { inst } from "./support/instances";

const DAY = 86400;
const NOW = 1_750_000_000;

describe("rankInstances", () => {
  const A = inst("A", "1.20.1", "fabric", NOW - DAY);
  const B = inst("B", "1.20.1", "forge");
  const C = inst("C", "1.19.2", "forge", NOW);
  const order = (r: ReturnType<typeof rankInstances>) => r.map((e) => [e.instance.name, e.matches]);

  it("puts the version first, then the loader, then the preferred instance", () => {
    expect(order(rankInstances([A, B, C], { gameVersion: "1.20.1", loader: "forge" }, C.id))).toEqual([
      ["B", true],
      ["A", true],
      ["C", false],
    ]);
  });

  it("without a version: all match; loader, then preferred, then the most recent play", () => {
    const D = inst("D", "1.18.2", "fabric", NOW - 2 * DAY);
    const E = inst("E", "1.18.2", "vanilla", NOW - 3 * DAY);
    const F = inst("F", "1.16.5", "vanilla", NOW);
    for (const v of [null, ""]) {
      expect(order(rankInstances([E, F, D], { gameVersion: v, loader: "fabric" }, E.id))).toEqual([
        ["D", true],
        ["E", true],
        ["F", true],
      ]);
    }
  });

  it("gives no loader bonus when the target has none, and keeps the list's order in a tie", () => {
    const X = inst("X", "1.20.1", "forge");
    const Y = inst("Y", "1.20.1", "fabric");
    const Z = inst("Z", "1.20.1", "forge");
    const list = [X, Y, Z];
    expect(order(rankInstances(list, { gameVersion: "1.20.1", loader: null }, null)).map((e) => e[0])).toEqual(["X", "Y", "Z"]);
    expect(list.map((i) => i.name)).toEqual(["X", "Y", "Z"]);
  });
});

describe("joinLoader", () => {
  it.each([
    ["fabric", "fabric"],
    ["forge", "forge"],
    ["neoforge", "neoforge"],
    ["quilt", null],
    ["vanilla", null],
    ["paper", null],
    ["", null],
    [null, null],
  ])("%s gives %s", (loader, want) => expect(joinLoader(loader)).toBe(want));
});

describe("join addresses", () => {
  it.each(["mc.example.org", "mc.example.org:25565", "127.0.0.1:1", "[::1]:25565", "localhost", "a-b.c", "[2001:db8::2]", "x:65535"])(
    "%s passes",
    (a) => expect(isJoinAddress(a)).toBe(true),
  );
  it.each([
    "-Xmx1G",
    "a b",
    "h:0",
    "h:65536",
    "h:",
    "",
    "a\nb",
    "a\tb",
    "::1",
    "[::1",
    "[zz::1]",
    "1.2.3.256",
    "host:-1",
    "h:25565:1",
    "bad_name.org",
    "-.org",
    "a..b",
    "x".repeat(256),
    "mc.example.org\u202E",
  ])("%j is refused", (a) => expect(isJoinAddress(a)).toBe(false));
});

describe("names of instances made for a server", () => {
  it.each([
    ["\u202EEvil\nName", "Evil Name"],
    ["  Lobby  ", "Lobby"],
    ["Sky\r\n\tBlock\u0000\u0007!", "Sky Block!"],
    ["\u2066\u200F", "mc.example.org"],
    ["", "mc.example.org"],
    ["سرور\u200Cها", "سرور\u200Cها"],
    ["x".repeat(70), "x".repeat(64)],
    ["😀".repeat(65), "😀".repeat(64)],
    [`${"y".repeat(63)} z`, "y".repeat(63)],
  ])("%j names it %j", (name, want) => expect(cleanServerName(name, "mc.example.org:25565")).toBe(want));

  it("a blank name of a bracketed address gives its host", () => {
    expect(cleanServerName(" ", "[::1]:25565")).toBe("::1");
  });

  it("counts up past the names already taken", () => {
    const taken = [inst("Lobby 1.20.1", "1.19.2", "vanilla"), inst("Lobby 1.20.1 (2)", "1.19.2", "vanilla")];
    expect(joinInstanceName("Lobby", "1.20.1", taken)).toBe("Lobby 1.20.1 (3)");
    expect(joinInstanceName("Lobby", "1.20.1", [])).toBe("Lobby 1.20.1");
  });
});

describe("specOf", () => {
  it("sends vanilla as no loader and keeps the rest", () => {
    expect(specOf({ ...inst("V", "1.20.4", "vanilla"), loader_version: null })).toEqual({
      game: "1.20.4",
      loader: null,
      loader_version: null,
      name: "V",
    });
    expect(specOf({ ...inst("F", "1.21.1", "fabric"), loader_version: "0.16.9" })).toEqual({
      game: "1.21.1",
      loader: "fabric",
      loader_version: "0.16.9",
      name: "F",
    });
  });
});
