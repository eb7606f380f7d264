import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { readFileSync } from "node:fs";

const here = dirname(fileURLToPath(import.meta.url));

// One version number for the whole program: CMake passes it in; a plain `npm run build` reads CMakeLists.txt.
function appVersion(): string {
  if (process.env.TALVENOR_VERSION) return process.env.TALVENOR_VERSION;
  const cmake = readFileSync(resolve(here, "../CMakeLists.txt"), "utf8");
  const m = /project\(Talvenor VERSION ([0-9.]+)/.exec(cmake);
  return m ? m[1] : "0.0.0";
}

export default defineConfig({
  plugins: [react()],
  base: "/",
  define: { __APP_VERSION__: JSON.stringify(appVersion()) },
  build: {
    // CMake builds into its own folder; a plain `npm run build` into dist/.
    outDir: process.env.TALVENOR_WEB_OUT || "dist",
    emptyOutDir: true,
    sourcemap: false,
    rollupOptions: {
      input: { main: resolve(here, "index.html"), overlay: resolve(here, "overlay.html") },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
  },
});
