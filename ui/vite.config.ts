import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";
import { firstPaint } from "./build/first-paint-plugin.ts";

// Build settings of the page; CMake passes them in the environment.
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] ?? fallback);

// "--mode test" builds the test pages (the primitive gallery, the screen harness and the harness page
// that always fails, for the window test) instead of the interface; they go to a directory of their own and are never embedded.
const page = (name: string) => fileURLToPath(new URL(name, import.meta.url));

export default defineConfig(({ mode }) => ({
  base: "/",
  // `npm run dev`: the page for a launcher built with NUVRA_DEV_SERVER, which loads it from here.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  plugins: [firstPaint(), react(), tailwindcss()],
  define: {
    "import.meta.env.NUVRA_CRASH_DSN": setting("NUVRA_CRASH_DSN", ""),
    "import.meta.env.NUVRA_DOWNLOAD_HOST": setting("NUVRA_DOWNLOAD_HOST", "https://download.nuvra.invalid"),
    "import.meta.env.NUVRA_ACCOUNT_SITE": setting("NUVRA_ACCOUNT_SITE", "https://account.nuvra.invalid"),
    "import.meta.env.NUVRA_YGGDRASIL_HOST": setting("NUVRA_YGGDRASIL_HOST", "https://auth.nuvra.invalid"),
  },
  build: {
    target: "safari16",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    reportCompressedSize: false,
    rollupOptions: {
      input:
        mode === "test"
          ? { gallery: page("gallery.html"), harness: page("harness.html"), broken: page("broken.html") }
          : page("index.html"),
    },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    setupFiles: ["test/support/timeouts.ts"],
    // Workers that stay for file after file, each file in a fresh context of its own: a worker has
    // only 60 s to start (jsdom included), which a crowded machine does not give every one of the
    // many a pool of plain threads starts, one per file.
    pool: "vmThreads",
    // Room for a machine four times slower than a quiet one, and more than a waitFor's own 30 s, so a
    // wait that gives up reports its condition rather than the test's time.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
}));
