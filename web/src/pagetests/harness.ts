// Page tests: the real front end (Vite dev server) in Debian's Chromium, with a fake native
// bridge that records every command, against the real stand-in backend.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { ViteDevServer } from "vite";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach } from "vitest";
import { startStandin, type StandinHandle } from "../../../tests/standin/harness.mjs";
import { chromium, launchOptions, startFrontEnd } from "./browser.mjs";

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
    const held = {};
    window.__releaseCommand = (cmd) => {
      window.__holdCommands = (window.__holdCommands || []).filter((c) => c !== cmd);
      (held[cmd] || []).forEach((r) => r());
      delete held[cmd];
    };
    window.__emitNative = (event, payload) => (handlers.get(event) || []).forEach((h) => h({ event, payload }));
    window.__TALVENOR__ = {
      windowLabel: "main",
      invoke: async (cmd, args) => {
        calls.push({ cmd, args: args || {} });
        // A test holds a command's reply (window.__holdCommands) until it calls window.__releaseCommand.
        if ((window.__holdCommands || []).includes(cmd)) await new Promise((r) => (held[cmd] = held[cmd] || []).push(r));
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
  const { vite, appUrl } = await startFrontEnd(standin);
  const profile = mkdtempSync(join(tmpdir(), "talvenor-pages-"));
  const context = await chromium.launchPersistentContext(profile, { ...launchOptions, args: [...(launchOptions.args ?? []), ...browserArgs] });
  // A busy machine takes tens of seconds for a first page load through the development server: every
  // wait for an element or a navigation may take a minute (the test's own limit is longer still).
  context.setDefaultTimeout(60_000);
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

/**
 * The page environment of a test file: started before its first test and closed after its last
 * (then `afterClose` runs). Each test starts with the stand-in reset and no page open.
 */
export function pageEnvForFile(replies: Record<string, unknown> = {}, { afterClose, browserArgs }: { afterClose?: () => Promise<void>; browserArgs?: string[] } = {}): PageEnv {
  const env = {} as PageEnv;
  beforeAll(async () => {
    Object.assign(env, await startPageEnv(replies, browserArgs));
  }, 120_000);
  afterAll(async () => {
    // The browser goes first: its open connections would keep a local server from closing.
    await env.close?.();
    await afterClose?.();
  }, 30_000);
  beforeEach(async () => {
    await env.standin.control("POST", "/reset");
    for (const p of env.context.pages()) await p.close();
  });
  return env;
}

export const PASSWORD = "password1";

export interface SignInOptions {
  password?: string;
  /** Where the page opens instead of the development server (a shipped build served elsewhere). */
  url?: string;
  /** Runs once the user exists, before the page signs in (rows the user already has in the cloud). */
  seed?: (userId: string) => Promise<unknown>;
  /** Runs on the signed-out page just before the sign-in form is filled. */
  prepare?: (page: Page) => Promise<unknown>;
  /** The account's profile (its user_metadata), as a Google account brings one. */
  profile?: Record<string, unknown>;
}

/**
 * Makes `email` a user of the stand-in and signs in on a fresh page, starting signed out: earlier
 * pages are closed (they would go on syncing, and sign out, with their own session) and the shared
 * profile's storage is cleared. Resolves once "Sign in" is pressed.
 */
export async function signIn(env: PageEnv, email: string, { password = PASSWORD, url, seed, prepare, profile }: SignInOptions = {}): Promise<{ page: Page; userId: string }> {
  const user = (await env.standin.control("POST", "/users", { email, password, ...(profile ? { data: profile } : {}) })) as { id: string };
  await seed?.(user.id);
  for (const old of env.context.pages()) await old.close();
  const page = url ? await env.context.newPage() : await env.open();
  if (url) await page.goto(url);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await prepare?.(page);
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
  return { page, userId: user.id };
}

/** `signIn`, then the home dashboard of a user who has finished the walkthrough. */
export async function signedIn(env: PageEnv, email: string, options: SignInOptions = {}): Promise<{ page: Page; userId: string }> {
  const signed = await signIn(env, email, options);
  await signed.page.getByTestId("home-dashboard").waitFor();
  return signed;
}
