// The browser and front end the page tests and the browser benchmarks run: Debian's Chromium,
// headless with software drawing, and the Vite development server talking to a stand-in backend.
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { chromium } from "playwright-core";

export { chromium };

const webRoot = fileURLToPath(new URL("../..", import.meta.url));

/** For `chromium.launch` and `chromium.launchPersistentContext`. */
export const launchOptions = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
};

/** The front end's development server on a free loopback port, built against the given stand-in. */
export async function startFrontEnd(standin) {
  Object.assign(process.env, {
    VITE_SUPABASE_URL: standin.url,
    VITE_SUPABASE_ANON_KEY: standin.anonKey,
    VITE_GOOGLE_CLIENT_ID: standin.config.google.clientId,
    VITE_GOOGLE_CLIENT_SECRET: standin.config.google.clientSecret,
    VITE_GOOGLE_AUTH_BASE: `${standin.url}/__google`,
    VITE_GOOGLE_TOKEN_URL: standin.config.google.tokenUrl,
  });
  const vite = await createServer({
    root: webRoot,
    configFile: join(webRoot, "vite.config.ts"),
    logLevel: "error",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false },
  });
  await vite.listen();
  return { vite, appUrl: `http://127.0.0.1:${vite.httpServer.address().port}/` };
}
