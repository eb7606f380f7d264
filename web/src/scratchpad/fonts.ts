// The pad's fonts are bundled with the app (Latin, regular and bold where the family has a bold) and each
// is loaded the first time a page uses it: nothing is fetched from the internet.
import { FONT_GROUPS } from "./formatting";

const loaders: Record<string, () => Promise<unknown>> = {
  "Preahvihear": () => Promise.all([import("@fontsource/preahvihear/latin-400.css")]),
  "Inter": () => Promise.all([import("@fontsource/inter/latin-400.css"), import("@fontsource/inter/latin-700.css")]),
  "Fredoka": () => Promise.all([import("@fontsource/fredoka/latin-400.css"), import("@fontsource/fredoka/latin-700.css")]),
  "Konkhmer Sleokchher": () => Promise.all([import("@fontsource/konkhmer-sleokchher/latin-400.css")]),
  "DM Sans": () => Promise.all([import("@fontsource/dm-sans/latin-400.css"), import("@fontsource/dm-sans/latin-700.css")]),
  "Outfit": () => Promise.all([import("@fontsource/outfit/latin-400.css"), import("@fontsource/outfit/latin-700.css")]),
  "Plus Jakarta Sans": () => Promise.all([import("@fontsource/plus-jakarta-sans/latin-400.css"), import("@fontsource/plus-jakarta-sans/latin-700.css")]),
  "Manrope": () => Promise.all([import("@fontsource/manrope/latin-400.css"), import("@fontsource/manrope/latin-700.css")]),
  "Space Grotesk": () => Promise.all([import("@fontsource/space-grotesk/latin-400.css"), import("@fontsource/space-grotesk/latin-700.css")]),
  "Figtree": () => Promise.all([import("@fontsource/figtree/latin-400.css"), import("@fontsource/figtree/latin-700.css")]),
  "Source Sans 3": () => Promise.all([import("@fontsource/source-sans-3/latin-400.css"), import("@fontsource/source-sans-3/latin-700.css")]),
  "IBM Plex Sans": () => Promise.all([import("@fontsource/ibm-plex-sans/latin-400.css"), import("@fontsource/ibm-plex-sans/latin-700.css")]),
  "Nunito": () => Promise.all([import("@fontsource/nunito/latin-400.css"), import("@fontsource/nunito/latin-700.css")]),
  "Karla": () => Promise.all([import("@fontsource/karla/latin-400.css"), import("@fontsource/karla/latin-700.css")]),
  "Lora": () => Promise.all([import("@fontsource/lora/latin-400.css"), import("@fontsource/lora/latin-700.css")]),
  "Source Serif 4": () => Promise.all([import("@fontsource/source-serif-4/latin-400.css"), import("@fontsource/source-serif-4/latin-700.css")]),
  "Merriweather": () => Promise.all([import("@fontsource/merriweather/latin-400.css"), import("@fontsource/merriweather/latin-700.css")]),
  "EB Garamond": () => Promise.all([import("@fontsource/eb-garamond/latin-400.css"), import("@fontsource/eb-garamond/latin-700.css")]),
  "Libre Baskerville": () => Promise.all([import("@fontsource/libre-baskerville/latin-400.css"), import("@fontsource/libre-baskerville/latin-700.css")]),
  "Playfair Display": () => Promise.all([import("@fontsource/playfair-display/latin-400.css"), import("@fontsource/playfair-display/latin-700.css")]),
  "Newsreader": () => Promise.all([import("@fontsource/newsreader/latin-400.css"), import("@fontsource/newsreader/latin-700.css")]),
  "Cormorant Garamond": () => Promise.all([import("@fontsource/cormorant-garamond/latin-400.css"), import("@fontsource/cormorant-garamond/latin-700.css")]),
  "Spectral": () => Promise.all([import("@fontsource/spectral/latin-400.css"), import("@fontsource/spectral/latin-700.css")]),
  "Fraunces": () => Promise.all([import("@fontsource/fraunces/latin-400.css"), import("@fontsource/fraunces/latin-700.css")]),
  "Crimson Pro": () => Promise.all([import("@fontsource/crimson-pro/latin-400.css"), import("@fontsource/crimson-pro/latin-700.css")]),
  "Caveat": () => Promise.all([import("@fontsource/caveat/latin-400.css"), import("@fontsource/caveat/latin-700.css")]),
  "Patrick Hand": () => Promise.all([import("@fontsource/patrick-hand/latin-400.css")]),
  "Architects Daughter": () => Promise.all([import("@fontsource/architects-daughter/latin-400.css")]),
  "JetBrains Mono": () => Promise.all([import("@fontsource/jetbrains-mono/latin-400.css"), import("@fontsource/jetbrains-mono/latin-700.css")]),
  "IBM Plex Mono": () => Promise.all([import("@fontsource/ibm-plex-mono/latin-400.css"), import("@fontsource/ibm-plex-mono/latin-700.css")]),
  "Source Code Pro": () => Promise.all([import("@fontsource/source-code-pro/latin-400.css"), import("@fontsource/source-code-pro/latin-700.css")]),
};

const loaded = new Map<string, Promise<unknown>>();

/** Loads a font once; unknown names are ignored. */
export function loadFont(name: string): Promise<unknown> {
  const known = loaders[name];
  if (!known) return Promise.resolve();
  let p = loaded.get(name);
  if (!p) {
    p = known().catch(() => undefined);
    loaded.set(name, p);
  }
  return p;
}

const ALL = FONT_GROUPS.flatMap((g) => g.fonts);
const FAMILY = /font-family\s*:\s*([^;"]*(?:"[^"]*"[^;"]*)*)/gi;

/** Loads the fonts a page's HTML names (and the default one). */
export function loadFontsOfPage(html: string): void {
  loadFont("Preahvihear");
  if (!/font-family/i.test(html)) return;
  const named = new Set<string>();
  for (const m of html.replace(/&quot;/g, '"').matchAll(FAMILY)) {
    for (const part of m[1].split(",")) named.add(part.trim().replace(/^["']|["']$/g, "").toLowerCase());
  }
  for (const f of ALL) if (named.has(f.toLowerCase())) loadFont(f);
}
