import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { firstPaint } from "./build/first-paint-plugin.ts";

// Build settings of the page; CMake passes them in the environment.
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] ?? fallback);

export default defineConfig({
  base: "/",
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
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    pool: "threads",
  },
});
