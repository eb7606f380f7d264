import type { ViteDevServer } from "vite";
import type { LaunchOptions } from "playwright-core";
import type { StandinHandle } from "../../../tests/standin/harness.mjs";

export { chromium } from "playwright-core";
export const launchOptions: LaunchOptions;
export function startFrontEnd(standin: StandinHandle): Promise<{ vite: ViteDevServer; appUrl: string }>;
