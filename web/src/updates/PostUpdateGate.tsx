// Shows the release notes of the new version once after an update, when the user is signed in, and
// acknowledges them when the dialog closes.
import { useEffect, useRef, useState, type ReactNode } from "react";

import { useAuth } from "../auth/AuthProvider";
import { invoke, listen } from "../native/bridge";
import { ReleaseNotesModal, type ReleaseInfo } from "./ReleaseNotesModal";

export const POST_UPDATE_ATTEMPTS = 30;
export const POST_UPDATE_ATTEMPT_GAP_MS = 500;

export function PostUpdateGate({ children }: { children: ReactNode }) {
  const { loading, session } = useAuth();
  const token = session?.access_token ?? null;
  const [open, setOpen] = useState(false);
  const [info, setInfo] = useState<ReleaseInfo | null>(null);
  const shown = useRef(false);
  const pending = useRef(false);

  useEffect(() => listen("post-update-ack-pending", () => void (pending.current = true)), []);

  useEffect(() => {
    if (loading || !token) return;
    let cancelled = false;
    const attempt = async (): Promise<boolean> => {
      if (cancelled || shown.current) return false;
      try {
        const r = await invoke<ReleaseInfo>("get_release_info");
        if (cancelled || shown.current) return false;
        if (r?.showPostUpdateAck) {
          shown.current = true;
          pending.current = false;
          setInfo(r);
          setOpen(true);
          return true;
        }
      } catch (e) {
        console.error("[PostUpdateGate]", e);
      }
      return false;
    };
    void (async () => {
      if (pending.current && (await attempt())) return;
      for (let i = 0; i < POST_UPDATE_ATTEMPTS && !cancelled && !shown.current; i++) {
        if (await attempt()) return;
        await new Promise((r) => setTimeout(r, POST_UPDATE_ATTEMPT_GAP_MS));
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [loading, token]);

  const close = () => {
    setOpen(false);
    invoke("ack_release_info").catch((e) => console.error("[PostUpdateGate] ack failed:", e));
  };
  return (
    <>
      {children}
      <ReleaseNotesModal open={open} variant="postUpdate" releaseInfo={info} onClose={close} />
    </>
  );
}
