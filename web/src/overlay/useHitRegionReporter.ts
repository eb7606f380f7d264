// Reports the page's clickable rectangles to the native side, which makes the rest click-through.
import { useEffect, type RefObject } from "react";
import { invoke } from "../native/bridge";
import { measureHitTargets, type HitRect } from "./hitTargets";

export const HIT_BURST_FRAMES = 24;

function send(regions: HitRect[]) {
  invoke("update_overlay_hit_regions", { regions }).catch((e) => console.error("[overlay] hit regions failed", e));
}

export function useHitRegionReporter(root: RefObject<HTMLElement | null>, signature: number, updateBlocked: boolean) {
  // Only a page that goes away takes its list back. A restart (a toast, a pill or the dock's chrome came or
  // went) must not: an empty list, even for a frame, turns the overlay click-through under a pointer that
  // rests on the dock, which then closes and reopens for as long as the pointer stays.
  useEffect(() => () => send([]), []);
  useEffect(() => {
    const el = root.current;
    if (updateBlocked || !el) {
      // The update screens own the application: nothing of the overlay takes the mouse.
      send([]);
      return;
    }
    let lastText = "";
    let frame: number | null = null;
    let burstFrame: number | null = null;
    let burstLeft = 0;

    const measure = () => {
      const list = measureHitTargets(el);
      const text = JSON.stringify(list);
      if (text !== lastText) {
        lastText = text;
        send(list);
      }
    };
    const schedule = () => {
      if (frame != null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        measure();
      });
    };
    const burstStep = () => {
      burstFrame = null;
      measure();
      if (--burstLeft > 0) burstFrame = requestAnimationFrame(burstStep);
    };
    const burst = () => {
      burstLeft = HIT_BURST_FRAMES;
      if (burstFrame == null) burstFrame = requestAnimationFrame(burstStep);
    };

    const resize = typeof ResizeObserver !== "undefined" ? new ResizeObserver(schedule) : null;
    if (resize) {
      resize.observe(el);
      el.querySelectorAll(".overlay-hit-target").forEach((t) => resize.observe(t));
    }
    const mutation = new MutationObserver(schedule);
    mutation.observe(el, { childList: true, subtree: true, attributes: true, attributeFilter: ["class", "style"] });
    const motion = ["transitionrun", "transitionend", "animationstart", "animationend"];
    motion.forEach((n) => el.addEventListener(n, burst));
    // The new list replaces the old one at once, not a frame later.
    measure();
    burst();
    // Nothing is sent again unchanged: the native side keeps the page's list until the page sends another
    // or goes away (its process ends, or another page loads).

    return () => {
      if (frame != null) cancelAnimationFrame(frame);
      if (burstFrame != null) cancelAnimationFrame(burstFrame);
      resize?.disconnect();
      mutation.disconnect();
      motion.forEach((n) => el.removeEventListener(n, burst));
    };
  }, [root, signature, updateBlocked]);
}
