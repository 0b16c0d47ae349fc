// Vite plugin: compiles src/lib/theme/first-paint.ts into one small classic script and puts it inline at
// the top of the entry page's head, so theme and direction are set before the first paint. The shell
// hashes inline scripts into its content policy.
import { build, type Plugin } from "vite";
import { fileURLToPath } from "node:url";

const entry = fileURLToPath(new URL("../src/lib/theme/first-paint.ts", import.meta.url));

export async function compileFirstPaint(): Promise<string> {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: true,
      target: "safari16",
      lib: { entry, formats: ["iife"], name: "nuvraFirstPaint", fileName: () => "first-paint.js" },
      rollupOptions: { output: { extend: false } },
    },
  });
  const outputs = Array.isArray(out) ? out : [out];
  for (const o of outputs) {
    if ("output" in o) {
      const chunk = o.output.find((c) => c.type === "chunk");
      if (chunk && chunk.type === "chunk") return chunk.code.trim();
    }
  }
  throw new Error("the first-paint script did not compile");
}

const MARK = "<!-- first-paint -->";

export function firstPaint(): Plugin {
  return {
    name: "nuvra-first-paint",
    transformIndexHtml: {
      order: "pre",
      async handler(html) {
        if (!html.includes(MARK)) throw new Error(`index.html has no ${MARK} placeholder`);
        return html.replace(MARK, `<script>${await compileFirstPaint()}</script>`);
      },
    },
  };
}
