import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { setLanguage } from "../src/lib/i18n";
import type { JavaSummary, Settings, StoreStats } from "../src/lib/records";
import { SettingsDialog, type SectionId } from "../src/screens/settings/SettingsDialog";
import { saveQueue, wholeOr } from "../src/screens/settings/saving";
import { fakeBridge, screenTests, settle } from "./support/fake-bridge";

const DEFAULTS: Settings = {
  fullscreen: false,
  width: 854,
  height: 480,
  memoryMb: 2048,
  javaArgs: "-Xss2m",
  envVars: "",
  javaPaths: {},
  analytics: true,
  closeGameOnExit: false,
};

const java = (major: number, path = `/usr/lib/jvm/java-${major}/bin/java`): JavaSummary => ({
  path,
  major,
  banner: `openjdk version "${major}.0.2" 2024-01-16`,
});

screenTests();

type Props = { javas?: JavaSummary[]; store?: StoreStats | null; onJavaChanged?: () => void; setTheme?: () => void };

async function openAt(section: SectionId, props: Props = {}) {
  const view = render(
    <SettingsDialog
      open
      onOpenChange={() => {}}
      theme="dark"
      setTheme={props.setTheme ?? (() => {})}
      store={props.store ?? null}
      javas={props.javas ?? []}
      onJavaChanged={props.onJavaChanged ?? (() => {})}
    />,
  );
  await settle();
  fireEvent.click(screen.getByTestId(`settings-section-${section}`));
  await settle();
  return view;
}

const saved = (fake: ReturnType<typeof fakeBridge>) =>
  fake.named("save_settings").map((c) => (c.args.settings as Settings));

describe("number fields", () => {
  it.each([
    ["", 854, 854],
    ["0", 854, 854],
    ["-5", 854, 854],
    ["2.5", 480, 480],
    ["abc", 2048, 2048],
    ["1e3", 2048, 2048],
    [" 1280 ", 854, 1280],
    ["1", 854, 1],
    ["4294967295", 854, 4294967295],
    ["4294967296", 854, 854],
  ])("%j with fallback %i reads %i", (text, fallback, want) => {
    expect(wholeOr(text, fallback)).toBe(want);
  });

  it.each([
    ["settings-width", "", "width", 854],
    ["settings-height", "0", "height", 480],
    ["settings-width", "1280", "width", 1280],
    ["settings-memoryMb", "", "memoryMb", 2048],
    ["settings-memoryMb", "100", "memoryMb", 100],
  ] as const)("%s typed %j stores and shows %i, the rest of the record unchanged", async (id, typed, key, want) => {
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 16000, save_settings: null, app_version: "0.4.4" });
    await openAt("game");
    fireEvent.change(screen.getByTestId(id), { target: { value: typed } });
    await settle();
    expect(saved(fake)).toEqual([{ ...DEFAULTS, [key]: want }]);
    expect((screen.getByTestId(id) as HTMLInputElement).value).toBe(String(want));
  });

  it("a memory below 512 rests the slider at its start; the machine's memory is its end", async () => {
    fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 16000, save_settings: null });
    await openAt("game");
    fireEvent.change(screen.getByTestId("settings-memoryMb"), { target: { value: "100" } });
    await settle();
    const thumb = screen.getByRole("slider");
    expect(thumb.getAttribute("aria-valuemin")).toBe("512");
    expect(thumb.getAttribute("aria-valuemax")).toBe("16000");
    expect(thumb.getAttribute("aria-valuenow")).toBe("512");
    expect(screen.getByText("16000 MB")).toBeTruthy();
  });

  it("a failing system_memory_mb leaves the slider ending at 8192", async () => {
    fakeBridge({ get_settings: DEFAULTS, system_memory_mb: new Error("no /proc/meminfo"), save_settings: null });
    await openAt("game");
    expect(screen.getByRole("slider").getAttribute("aria-valuemax")).toBe("8192");
  });
});

describe("saving", () => {
  it("the queue: five records while the first save hangs give two saves, the second the last record", async () => {
    const started: { record: Settings; done: () => void }[] = [];
    let inFlight = 0;
    let most = 0;
    const q = saveQueue(
      (record) =>
        new Promise<void>((done) => {
          inFlight++;
          most = Math.max(most, inFlight);
          started.push({ record, done: () => (inFlight--, done()) });
        }),
      () => {},
    );
    for (let mb = 1024; mb <= 2048; mb += 256) q.push({ ...DEFAULTS, memoryMb: mb });
    expect(started.map((s) => s.record.memoryMb)).toEqual([1024]);
    started[0].done();
    await settle();
    expect(started.map((s) => s.record.memoryMb)).toEqual([1024, 2048]);
    started[1].done();
    await settle();
    expect(started).toHaveLength(2);
    expect(most).toBe(1);
  });

  it("five slider moves while the first save hangs: two saves, never two at once, the file ends with the last", async () => {
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 16384 }, ["save_settings"]);
    await openAt("game");
    const thumb = screen.getByRole("slider");
    for (let i = 0; i < 5; i++) fireEvent.keyDown(thumb, { key: "ArrowRight" });
    await settle();
    expect(saved(fake).map((s) => s.memoryMb)).toEqual([2304]);
    expect(thumb.getAttribute("aria-valuenow")).toBe("3328");

    fake.named("save_settings")[0].resolve(null);
    await settle();
    expect(saved(fake).map((s) => s.memoryMb)).toEqual([2304, 3328]);
    fake.named("save_settings")[1].resolve(null);
    await settle();
    expect(saved(fake)).toHaveLength(2);
    expect(saved(fake)[1]).toEqual({ ...DEFAULTS, memoryMb: 3328 });
  });

  it("a failing save shows the native text; the next change sends the whole record and clears it", async () => {
    const failure = "writing /home/u/.local/share/nuvra/settings.json: No space left on device";
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, save_settings: new Error(failure) });
    await openAt("game");
    fireEvent.click(screen.getByTestId("settings-fullscreen"));
    await settle();
    expect(screen.getByTestId("settings-error").textContent).toBe(failure);
    expect((screen.getByTestId("settings-fullscreen") as HTMLElement).getAttribute("data-state")).toBe("checked");

    fake.table.save_settings = null;
    fireEvent.change(screen.getByTestId("settings-javaArgs"), { target: { value: '-Da="b c"' } });
    await settle();
    expect(saved(fake)[1]).toEqual({ ...DEFAULTS, fullscreen: true, javaArgs: '-Da="b c"' });
    expect(screen.queryByTestId("settings-error")).toBeNull();
  });

  it("nothing is sent before the record is loaded, and a failing load shows its text", async () => {
    const fake = fakeBridge({ get_settings: new Error("reading settings.json: Is a directory"), system_memory_mb: 8192 });
    await openAt("game");
    expect(screen.getByTestId("settings-error").textContent).toBe("reading settings.json: Is a directory");
    expect(screen.queryByTestId("settings-width")).toBeNull();
    expect(fake.named("save_settings")).toHaveLength(0);
  });

  it("reads settings and memory on every opening and keeps the section", async () => {
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, app_version: "0.4.4" });
    const props = { onOpenChange: () => {}, theme: "dark" as const, setTheme: () => {}, store: null, javas: [], onJavaChanged: () => {} };
    const view = render(<SettingsDialog open {...props} />);
    await settle();
    fireEvent.click(screen.getByTestId("settings-section-java"));
    view.rerender(<SettingsDialog open={false} {...props} />);
    await settle();
    view.rerender(<SettingsDialog open {...props} />);
    await settle();
    expect(fake.named("get_settings")).toHaveLength(2);
    expect(fake.named("system_memory_mb")).toHaveLength(2);
    expect(screen.getByTestId("java-row-25")).toBeTruthy();
  });
});

describe("java rows", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  const type = (major: number, text: string) =>
    fireEvent.change(screen.getByTestId(`java-path-${major}`), { target: { value: text } });
  const verdict = (major: number) => {
    const el = screen.getByTestId(`java-verdict-${major}`);
    return { state: el.getAttribute("data-verdict"), tip: el.getAttribute("title") };
  };
  const wait = async (ms: number) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
    });
    await settle();
  };

  it("a path typed quickly is probed once, 500 ms after the last keystroke; a Java 17 in the row for 21 is wrong", async () => {
    const path = "/opt/jdk17/bin/java";
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, save_settings: null, probe_java: java(17, path) });
    await openAt("java");
    for (let i = 1; i <= path.length; i++) {
      type(21, path.slice(0, i));
      await wait(50);
    }
    expect(fake.named("probe_java")).toHaveLength(0);
    expect(verdict(21).state).toBe("probing");
    await wait(500);
    expect(fake.named("probe_java").map((c) => c.args)).toEqual([{ path }]);
    expect(verdict(21)).toEqual({ state: "bad", tip: "that is Java 17" });
    expect(saved(fake).at(-1)!.javaPaths).toEqual({ "21": path });
  });

  it.each([
    ["the probe answers null", null, { state: "bad", tip: "does not run" }],
    ["the probe fails", new Error("spawning /bin/true: failed"), { state: "bad", tip: "does not run" }],
    ["the probe answers the row's major", java(21), { state: "good", tip: 'openjdk version "21.0.2" 2024-01-16' }],
  ])("%s", async (_name, answer, want) => {
    fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, save_settings: null, probe_java: answer });
    await openAt("java");
    type(21, "/bin/true");
    await wait(500);
    expect(verdict(21)).toEqual(want);
  });

  it("a path that is not absolute is never run", async () => {
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, save_settings: null, probe_java: java(21) });
    await openAt("java");
    type(21, "java");
    await wait(1000);
    expect(fake.named("probe_java")).toHaveLength(0);
    expect(verdict(21)).toEqual({ state: "bad", tip: "does not run" });
  });

  it("an answer for an older value is dropped", async () => {
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, save_settings: null }, ["probe_java"]);
    await openAt("java");
    type(17, "/a/java");
    await wait(500);
    type(17, "/b/java");
    await wait(500);
    const [older, newer] = fake.named("probe_java");
    newer.resolve(java(17, "/b/java"));
    await settle();
    older.resolve(null);
    await settle();
    expect(verdict(17).state).toBe("good");
  });

  it("no path and none detected: not installed, Detect disabled; a detected one is offered", async () => {
    fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, save_settings: null, probe_java: java(17) });
    await openAt("java", { javas: [java(17)] });
    expect(verdict(25)).toEqual({ state: "bad", tip: "not installed" });
    expect((screen.getByTestId("java-detect-25") as HTMLButtonElement).disabled).toBe(true);
    expect(verdict(17)).toEqual({ state: "good", tip: "found at /usr/lib/jvm/java-17/bin/java" });
    expect((screen.getByTestId("java-path-17") as HTMLInputElement).placeholder).toBe("/usr/lib/jvm/java-17/bin/java");
    expect((screen.getByTestId("java-path-25") as HTMLInputElement).placeholder).toBe("/path/to/java");
  });

  it("Detect fills the path and probes at once", async () => {
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, save_settings: null, probe_java: java(17) });
    await openAt("java", { javas: [java(17)] });
    fireEvent.click(screen.getByTestId("java-detect-17"));
    await wait(0);
    expect(fake.named("probe_java").map((c) => c.args.path)).toEqual(["/usr/lib/jvm/java-17/bin/java"]);
    expect(saved(fake).at(-1)!.javaPaths).toEqual({ "17": "/usr/lib/jvm/java-17/bin/java" });
  });

  it("Install recommended for 8 provisions it, fills the path and has the frame read its list again", async () => {
    const path = "/data/java/jre-legacy/bin/java";
    const fake = fakeBridge(
      { get_settings: DEFAULTS, system_memory_mb: 8192, save_settings: null, probe_java: java(8, path) },
      ["provision_java"],
    );
    const onJavaChanged = vi.fn();
    await openAt("java", { onJavaChanged });
    fireEvent.click(screen.getByTestId("java-install-8"));
    await settle();
    const button = screen.getByTestId("java-install-8") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("Installing…");
    expect(fake.named("provision_java").map((c) => c.args)).toEqual([{ major: 8 }]);
    fake.named("provision_java")[0].resolve(java(8, path));
    await settle();
    await wait(0);
    expect((screen.getByTestId("java-path-8") as HTMLInputElement).value).toBe(path);
    expect(saved(fake).at(-1)!.javaPaths).toEqual({ "8": path });
    expect(onJavaChanged).toHaveBeenCalledTimes(1);
    expect(fake.named("probe_java").map((c) => c.args.path)).toEqual([path]);
    expect(button.disabled).toBe(false);
  });

  it("a failed install only ends the installing state", async () => {
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, provision_java: new Error("offline") });
    const onJavaChanged = vi.fn();
    await openAt("java", { onJavaChanged });
    fireEvent.click(screen.getByTestId("java-install-8"));
    await settle();
    expect((screen.getByTestId("java-install-8") as HTMLButtonElement).textContent).toBe("Install recommended");
    expect(onJavaChanged).not.toHaveBeenCalled();
    expect(fake.named("save_settings")).toHaveLength(0);
    expect(screen.queryByTestId("settings-error")).toBeNull();
  });
});

describe("general, storage and about", () => {
  it("switching to English flips the document to left to right at once", async () => {
    setLanguage("fa");
    fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192 });
    await openAt("general");
    expect(document.documentElement.dir).toBe("rtl");
    fireEvent.click(screen.getByTestId("settings-lang-en"));
    expect(document.documentElement.dir).toBe("ltr");
    expect(screen.getByTestId("settings-section-general").textContent).toBe("Appearance & language");
  });

  it("theme buttons call setTheme with their value", async () => {
    fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192 });
    const setTheme = vi.fn();
    await openAt("general", { setTheme });
    expect(screen.getByTestId("settings-theme-dark").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByTestId("settings-theme-system"));
    expect(setTheme).toHaveBeenCalledWith("system");
  });

  it.each([
    [null, "—", null],
    [{ files: 12345, bytes: 1536 * 1024 * 1024, root: "/data/store" }, "1.5 GB · 12,345 files", "/data/store"],
  ])("the store %j", async (store, text, root) => {
    fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192 });
    await openAt("storage", { store });
    expect(screen.getByTestId("settings-store").textContent).toBe(text);
    expect(screen.queryByTestId("settings-store-root")?.textContent ?? null).toBe(root);
  });

  it.each([
    ["an offer", { handle: 1, version: "0.5.0", currentVersion: "0.4.4", date: null, body: null, rawJson: {} },
      "Version 0.5.0 is available — see the banner at the top."],
    ["null", null, "You are on the latest version."],
    ["a rejected check", new Error("operation timed out after 30000 ms"), "Could not reach the update server."],
  ])("the version and a check answering %s", async (_name, answer, line) => {
    const fake = fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192, app_version: "0.4.4" }, ["plugin:updater|check"]);
    await openAt("about");
    expect(screen.getByTestId("settings-version").textContent).toBe("0.4.4");
    fireEvent.click(screen.getByTestId("settings-check"));
    await settle();
    expect((screen.getByTestId("settings-check") as HTMLButtonElement).disabled).toBe(true);
    const call = fake.named("plugin:updater|check")[0];
    if (answer instanceof Error) call.reject(answer.message);
    else call.resolve(answer);
    await settle();
    expect(screen.getByTestId("settings-check-status").textContent).toBe(line);
    expect((screen.getByTestId("settings-check") as HTMLButtonElement).disabled).toBe(false);
  });

  it("a failing version lookup shows a dash; the logo credits are listed in order", async () => {
    fakeBridge({ get_settings: DEFAULTS, system_memory_mb: 8192 });
    await openAt("about");
    expect(screen.getByTestId("settings-version").textContent).toBe("—");
    const names = screen.getAllByRole("listitem").map((li) => li.querySelector(".font-medium")!.textContent);
    expect(names).toEqual(["Fabric", "Quilt", "NeoForge", "Paper", "Purpur", "Forge", "OptiFine", "Vanilla"]);
    // The marks are our own shapes, and the credits say so; the names stay their projects'.
    expect(screen.getByText(/simple shapes drawn for this launcher, not the projects' own logos/)).toBeTruthy();
    expect(screen.queryByText(/CC0|CC BY|MIT/)).toBeNull();
  });
});
