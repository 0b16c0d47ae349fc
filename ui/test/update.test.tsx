import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MarkdownView } from "../src/components/MarkdownView";
import type { UpdateOffer } from "../src/lib/updater";
import { AboutSection } from "../src/screens/settings/AboutSection";
import { percent, previewUrl, UpdateDialog } from "../src/screens/update/UpdateDialog";
import { fakeBridge, screenTests, settle } from "./support/fake-bridge";

const CHECK = "plugin:updater|check";
const INSTALL = "plugin:updater|download_and_install";
const RESTART = "plugin:process|restart";

const offer = (over: Partial<UpdateOffer> = {}): UpdateOffer => ({
  handle: 7,
  version: "1.0.0",
  currentVersion: "0.4.4",
  date: null,
  body: "## Fixes\n\n- faster start",
  rawJson: {},
  ...over,
});

screenTests();

async function mount(answers: Record<string, unknown>, deferred: string[] = []) {
  const fake = fakeBridge({ open_url: null, ...answers }, deferred);
  render(<UpdateDialog />);
  await settle();
  return fake;
}

const dialog = () => screen.queryByTestId("update-dialog");
const main = () => screen.getByTestId("update-install") as HTMLButtonElement;
const bar = () => Number(document.querySelector("[data-slot=progress-indicator]")!.getAttribute("style")!.match(/width: ([\d.]+)%/)![1]);

describe("the check at mount", () => {
  it.each([
    ["null", null],
    ["a rejected check", new Error("error sending request for url")],
  ])("%s leaves no trace", async (_name, answer) => {
    const fake = await mount({ [CHECK]: answer });
    expect(fake.named(CHECK)).toHaveLength(1);
    expect(dialog()).toBeNull();
    expect(document.body.textContent).toBe("");
  });

  it("an offer opens the dialog with both versions, the notes and the picture of that version", async () => {
    await mount({ [CHECK]: offer({ version: "1.0.0-beta+1" }) });
    expect(screen.getByRole("heading", { name: "Version 1.0.0-beta+1 is available" })).toBeTruthy();
    expect(screen.getByText("you have 0.4.4")).toBeTruthy();
    expect(screen.getByTestId("update-notes").querySelector("h3")!.textContent).toBe("Fixes");
    expect(screen.getByTestId("update-notes").querySelector("[dir=auto]")).toBeTruthy();
    const img = screen.getByTestId("update-picture").querySelector("img")!;
    expect(img.getAttribute("src")).toBe(previewUrl("1.0.0-beta+1"));
    expect(img.getAttribute("src")!.endsWith("/launcher/1.0.0-beta%2B1/update.webp")).toBe(true);
  });

  it.each([null, "", "  \n\t "])("notes %j give the default text", async (body) => {
    await mount({ [CHECK]: offer({ body }) });
    expect(screen.getByTestId("update-notes").textContent).toBe("A new launcher update is ready with improvements and fixes.");
  });

  it("a picture that fails to load removes its column", async () => {
    await mount({ [CHECK]: offer() });
    fireEvent.error(screen.getByTestId("update-picture").querySelector("img")!);
    expect(screen.queryByTestId("update-picture")).toBeNull();
    expect(dialog()).toBeTruthy();
  });
});

describe("the install", () => {
  const startDownload = async () => {
    const fake = await mount({ [CHECK]: offer() }, [INSTALL, RESTART]);
    fireEvent.click(main());
    await settle();
    const call = fake.named(INSTALL)[0];
    const channel = call.args.channel as string;
    return { fake, call, send: (event: unknown) => act(() => fake.emit(channel, event)) };
  };

  it("sends the handle with a channel, follows the events, then restarts", async () => {
    const { fake, call, send } = await startDownload();
    expect(call.args.handle).toBe(7);
    expect(fake.listening()).toContain(call.args.channel);
    send({ event: "Started", data: { contentLength: 4096 } });
    send({ event: "Progress", data: { chunkLength: 1024 } });
    expect(screen.getByTestId("update-sizes").textContent).toBe("1.0 KB / 4.0 KB");
    expect(bar()).toBe(25);
    expect(screen.getByText("Downloading 1.0.0")).toBeTruthy();
    expect(main().disabled).toBe(true);
    send({ event: "Finished", data: null });
    call.resolve(null);
    await settle();
    expect(fake.named(RESTART)).toHaveLength(1);
    expect(main().disabled).toBe(true);
    expect(fake.listening()).not.toContain(call.args.channel);
  });

  it("Started without a size: no size text and the bar at 0 until Finished", async () => {
    const { send } = await startDownload();
    send({ event: "Started", data: {} });
    send({ event: "Progress", data: { chunkLength: 5000 } });
    expect(screen.queryByTestId("update-sizes")).toBeNull();
    expect(bar()).toBe(0);
  });

  it("progress past the size keeps the bar at 100", async () => {
    const { send } = await startDownload();
    send({ event: "Started", data: { contentLength: 1000 } });
    send({ event: "Progress", data: { chunkLength: 800 } });
    send({ event: "Progress", data: { chunkLength: 800 } });
    expect(bar()).toBe(100);
    expect(percent(1600, 1000)).toBe(100);
    expect(percent(10, 0)).toBe(0);
  });

  it("a failure shows verbatim; Try again starts again from 0", async () => {
    const { fake, call, send } = await startDownload();
    send({ event: "Started", data: { contentLength: 1000 } });
    send({ event: "Progress", data: { chunkLength: 600 } });
    call.reject("Download request failed with status: 404 Not Found");
    await settle();
    expect(screen.getByTestId("update-error").textContent).toBe("Download request failed with status: 404 Not Found");
    expect(main().textContent).toBe("Try again");
    expect(main().disabled).toBe(false);
    expect(fake.named(RESTART)).toHaveLength(0);

    fireEvent.click(main());
    await settle();
    expect(screen.queryByTestId("update-error")).toBeNull();
    expect(bar()).toBe(0);
    const again = fake.named(INSTALL)[1];
    act(() => fake.emit(again.args.channel as string, { event: "Started", data: { contentLength: 1000 } }));
    expect(screen.getByTestId("update-sizes").textContent).toBe("0 B / 1000 B");
  });

  it("a failing restart is shown too", async () => {
    const { fake, call } = await startDownload();
    call.resolve(null);
    await settle();
    fake.named(RESTART)[0].reject("exec /opt/nuvra/nuvra-launcher: No such file or directory");
    await settle();
    expect(screen.getByTestId("update-error").textContent).toBe("exec /opt/nuvra/nuvra-launcher: No such file or directory");
  });

  it("while downloading, Escape, an outside click, the corner button and Maybe later do nothing", async () => {
    const { fake } = await startDownload();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    fireEvent.pointerDown(document.querySelector("[data-slot=dialog-overlay]")!);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    const later = screen.getByTestId("update-later") as HTMLButtonElement;
    expect(later.disabled).toBe(true);
    fireEvent.click(later);
    fireEvent.click(main());
    await settle();
    expect(dialog()).toBeTruthy();
    expect(fake.named(INSTALL)).toHaveLength(1);
  });

  it.each([
    ["Maybe later", () => fireEvent.click(screen.getByTestId("update-later"))],
    ["Escape", () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" })],
    ["the corner button", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
  ])("%s puts the offer off for the page's life", async (_name, close) => {
    const fake = await mount({ [CHECK]: offer() });
    close();
    await settle();
    expect(dialog()).toBeNull();
    expect(fake.named(CHECK)).toHaveLength(1);
  });
});

it("after Maybe later, the settings check reports the offer as text only", async () => {
  const fake = fakeBridge({ [CHECK]: offer({ version: "0.5.0" }), app_version: "0.4.4" });
  render(
    <>
      <UpdateDialog />
      <AboutSection />
    </>,
  );
  await settle();
  fireEvent.click(screen.getByTestId("update-later"));
  fireEvent.click(screen.getByTestId("settings-check"));
  await settle();
  expect(fake.named(CHECK)).toHaveLength(2);
  expect(screen.getByTestId("settings-check-status").textContent).toBe("Version 0.5.0 is available — see the banner at the top.");
  expect(dialog()).toBeNull();
});

describe("MarkdownView", () => {
  const view = (markdown: string, variant?: "page" | "notes") => render(<MarkdownView markdown={markdown} variant={variant} />).container;

  it("a javascript: link is inert; an https link goes to openUrl; nothing navigates", async () => {
    const fake = fakeBridge({ open_url: null });
    const c = view("[bad](javascript:alert(1)) [good](https://example.org/a?b=1) [mail](MAILTO:a@b.c)");
    expect(c.querySelector("a")).toBeNull();
    const [bad, good, mail] = [...c.querySelectorAll("button")];
    fireEvent.click(bad);
    fireEvent.click(good);
    fireEvent.click(mail);
    await settle();
    expect(fake.named("open_url").map((x) => x.args.url)).toEqual(["https://example.org/a?b=1", "MAILTO:a@b.c"]);
    expect(window.location.href).toBe("http://localhost:3000/");
  });

  it("raw HTML stays literal text", () => {
    const onerror = vi.fn();
    (window as unknown as { pwned: () => void }).pwned = onerror;
    const c = view('<script>pwned()</script>\n\n<img src=x onerror="pwned()">');
    expect(c.querySelector("script")).toBeNull();
    expect(c.querySelector("img")).toBeNull();
    expect(c.textContent).toContain("<script>pwned()</script>");
    expect(c.textContent).toContain('<img src=x onerror="pwned()">');
    expect(onerror).not.toHaveBeenCalled();
  });

  it("headings one level lower; GFM tables, strikethrough, task lists, footnotes and bare addresses", () => {
    const c = view(
      "# Title\n\n## Sub\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~one~ ~~two~~\n\n- [x] done\n- [ ] todo\n\nNote[^1] www.example.org\n\n[^1]: The note.",
    );
    expect([...c.querySelectorAll("h2, h3")].map((h) => `${h.tagName}:${h.textContent}`).slice(0, 2)).toEqual(["H2:Title", "H3:Sub"]);
    expect(c.querySelector("h1")).toBeNull();
    expect(c.querySelectorAll("table td")).toHaveLength(2);
    expect(c.querySelectorAll("del")).toHaveLength(2);
    expect(c.querySelectorAll("input[type=checkbox]")).toHaveLength(2);
    expect(c.querySelector("[data-footnotes]")!.textContent).toContain("The note.");
    expect([...c.querySelectorAll("button")].map((b) => b.getAttribute("data-href"))).toContain("http://www.example.org");
    expect(c.firstElementChild!.getAttribute("dir")).toBe("ltr");
  });

  it("images load lazily with their address kept only for allowed schemes", () => {
    const c = view("![a](https://cdn.example/x.png) ![b](relative/y.png) ![c](data:image/png;base64,AAAA)");
    const imgs = [...c.querySelectorAll("img")];
    expect(imgs.map((i) => i.getAttribute("loading"))).toEqual(["lazy", "lazy", "lazy"]);
    expect(imgs.map((i) => i.getAttribute("src"))).toEqual(["https://cdn.example/x.png", "relative/y.png", null]);
  });

  it("release notes take their direction from the text", () => {
    const c = view("نسخه جدید", "notes");
    expect(c.firstElementChild!.getAttribute("dir")).toBe("auto");
  });
});
