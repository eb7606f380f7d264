// The application's main module: marks the window, guards the splash, renders the shell.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./ui";
import { markBackdropFilterSupport } from "./ui/backdrop";
import { App } from "./shell/App";
import { splashWatchdog } from "./shell/splash";

export function boot(): void {
  document.documentElement.classList.add("main-window", "tutorial-pending");
  markBackdropFilterSupport();
  splashWatchdog();
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // The browser's own context menu never shows; the application draws its own.
  setTimeout(() => document.addEventListener("contextmenu", (e) => e.preventDefault(), true), 0);
}
