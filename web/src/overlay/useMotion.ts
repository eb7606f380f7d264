// The enter motion of notifications and pills: drawn first without their visible state, which they
// get two animation frames later.
import { useEffect, useState } from "react";

export const MOTION_MS = 260;

export function useEntered(): boolean {
  const [entered, setEntered] = useState(false);
  useEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setEntered(true));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, []);
  return entered;
}
