import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";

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
    // The component tests in jsdom run first, as many at once as the machine has cores; the page tests
    // (each file drives its own Chromium, development server and stand-in) run after them, fewer at once.
    projects: [
      {
        extends: true,
        test: {
          name: "components",
          environment: "jsdom",
          include: ["src/**/*.test.{ts,tsx}"],
          exclude: ["src/pagetests/**"],
          setupFiles: ["src/test-setup.ts"],
          // A component test renders and steps fake timers in a few hundred milliseconds on a quiet
          // machine; the margin is for a machine whose cores are all busy.
          testTimeout: 30_000,
          sequence: { groupOrder: 0 },
        },
      },
      {
        extends: true,
        test: {
          name: "pages",
          environment: "node",
          include: ["src/pagetests/**/*.test.ts"],
          maxWorkers: pageWorkers(),
          // A page test drives a real browser through sign-in and several screens: about half a minute
          // on a quiet machine, over a minute on a busy one. The limit is there to end a test that hangs.
          testTimeout: 180_000,
          hookTimeout: 120_000,
          // A condition polled on the page (a debounced save, a stream's text) may take seconds to come
          // while the machine is busy.
          expect: { poll: { timeout: 20_000, interval: 50 } },
          sequence: { groupOrder: 1 },
        },
      },
    ],
  },
});

/**
 * How many page-test files run side by side: each holds a browser with its renderer and GPU processes,
 * a development server and a stand-in, busy enough to fill about two cores while a page loads. So one
 * for every two cores, at least one (TALVENOR_PAGE_WORKERS sets it, never above the cores). The load of
 * other programs is not counted: right after the build it says little about the minutes that follow,
 * and the tests' limits leave room for a busy machine.
 */
function pageWorkers(): number {
  const cores = availableParallelism();
  const asked = Number(process.env.TALVENOR_PAGE_WORKERS);
  if (Number.isInteger(asked) && asked > 0) return Math.min(asked, cores);
  return Math.max(1, Math.floor(cores / 2));
}
