// The loader: fetches the application's main module; when that fails, says so instead of a blank window.
import("./boot").then(
  (m) => m.boot(),
  (error) => {
    console.error("[boot] unable to load app modules", error);
    document.documentElement.classList.remove("tutorial-pending", "tutorial-active");
    document.getElementById("boot-splash")?.remove();
    // The window opens on this message rather than staying hidden.
    const bridge = (window as unknown as { __TALVENOR__?: { invoke?: (cmd: string) => Promise<unknown> } }).__TALVENOR__;
    bridge?.invoke?.("main_window_ready")?.catch(() => {});
    const root = document.getElementById("root");
    if (!root) return;
    const text = document.createElement("p");
    text.textContent = "Talvenor couldn’t finish starting. Your saved data has not been cleared.";
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Reload Talvenor";
    button.addEventListener("click", () => window.location.reload());
    root.replaceChildren(text, button);
  },
);
