// The loader: fetches the application's main module; when that fails, says so instead of a blank window.
import("./boot").then(
  (m) => m.boot(),
  (error) => {
    console.error("[boot] unable to load app modules", error);
    document.documentElement.classList.remove("tutorial-pending", "tutorial-active");
    document.getElementById("boot-splash")?.remove();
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
