// Page tests: the real front end (Vite dev server) in Debian's Chromium, with a fake native
// bridge that records every command, against the real stand-in backend.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createServer, type ViteDevServer } from "vite";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { startStandin, type StandinHandle } from "../../../tests/standin/harness.mjs";

const webRoot = resolve(__dirname, "../..");

export interface PageEnv {
  standin: StandinHandle;
  vite: ViteDevServer;
  context: BrowserContext;
  appUrl: string;
  open(): Promise<Page>;
  calls(page: Page): Promise<{ cmd: string; args: Record<string, unknown> }[]>;
  close(): Promise<void>;
}

// The fake native bridge: answers the commands the pages use and records every call.
function bridgeScript(replies: Record<string, unknown>) {
  return `(() => {
    const replies = ${JSON.stringify(replies)};
    const calls = [];
    const handlers = new Map();
    window.__calls = calls;
    // The feedback card offers itself at random; page tests open it on purpose only.
    try { localStorage.setItem("quor-feedback-last-shown", String(Date.now())); } catch {}
    window.__emitNative = (event, payload) => (handlers.get(event) || []).forEach((h) => h({ event, payload }));
    window.__TALVENOR__ = {
      windowLabel: "main",
      invoke: async (cmd, args) => {
        calls.push({ cmd, args: args || {} });
        const overrides = window.__replyOverrides || {};
        if (cmd in overrides) return overrides[cmd];
        if (cmd in replies) return replies[cmd];
        return null;
      },
      listen: (event, h) => {
        if (!handlers.has(event)) handlers.set(event, []);
        handlers.get(event).push(h);
        return () => handlers.set(event, (handlers.get(event) || []).filter((x) => x !== h));
      },
      emit: async (event, payload) => { calls.push({ cmd: "emit:" + event, args: payload ?? null }); return null; },
      emitTo: async () => null,
    };
  })();`;
}

/**
 * What `load_user_settings` answers unless a test says otherwise: the record of a user who has finished
 * the first-run walkthrough. A test about a new user passes `load_user_settings: null` (nothing stored).
 */
export const finishedTutorialRecord = { launchOnStartup: true, minimizeToTray: true, tutorialCompleted: true, tutorialStep: "finale" };

/** `browserArgs`: more Chromium switches (the timing runs use them to draw frames as soon as they are ready). */
export async function startPageEnv(replies: Record<string, unknown> = {}, browserArgs: string[] = []): Promise<PageEnv> {
  const standin = await startStandin();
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
  const address = vite.httpServer!.address() as { port: number };
  const appUrl = `http://127.0.0.1:${address.port}/`;
  const profile = mkdtempSync(join(tmpdir(), "talvenor-pages-"));
  const context = await chromium.launchPersistentContext(profile, {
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
      ...browserArgs,
    ],
  });
  await context.addInitScript(bridgeScript({ get_app_version: "1.0.0", network_online: true, has_local_data: false, load_user_settings: finishedTutorialRecord, ...replies }));
  return {
    standin,
    vite,
    context,
    appUrl,
    async open() {
      const page = await context.newPage();
      page.on("pageerror", (e) => console.error("[page]", e.message));
      await page.goto(appUrl);
      return page;
    },
    calls: (page) => page.evaluate(() => (window as unknown as { __calls: { cmd: string; args: Record<string, unknown> }[] }).__calls.slice()),
    async close() {
      await context.close().catch(() => {});
      await vite.close().catch(() => {});
      await standin.stop();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
