// The release notes of a version in a modal dialog: after an update ("postUpdate") and from the general
// settings page ("settings"). Notes come from the backend: HTML is cleaned with an allow-list, Markdown is
// rendered with raw HTML switched off.
import DOMPurify from "dompurify";
import { useEffect, useRef, useState } from "react";
import Markdown from "react-markdown";

import { invoke, isDesktopShell } from "../native/bridge";
import { Button, Modal } from "../ui";
import { FitToViewport } from "../ui/FitToViewport";
import "./releaseNotes.css";

export interface ReleaseInfo {
  version: string;
  notes: string;
  docLink: string;
  showPostUpdateAck: boolean;
}

const HTML_TAG = /<[a-zA-Z][\s\S]*>/;
const ALLOWED_TAGS = ["p", "br", "strong", "b", "em", "i", "u", "ul", "ol", "li", "a", "h1", "h2", "h3", "h4",
  "blockquote", "code", "pre", "hr", "span", "div"];
const ALLOWED_ATTR = ["href", "title"];

/** The notes as safe HTML: no script, frame, event handler or script address survives. */
export function sanitizeNotesHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  });
}

export const notesAreHtml = (notes: string) => HTML_TAG.test(notes);

export const RELEASE_NOTES_FADE_IN_MS = 200;
export const RELEASE_NOTES_CLOSE_MS = 220;

export function ReleaseNotesModal({
  open,
  variant = "settings",
  releaseInfo,
  onClose,
}: {
  open: boolean;
  variant?: "settings" | "postUpdate";
  releaseInfo?: ReleaseInfo | null;
  onClose: () => void;
}) {
  const [mounted, setMounted] = useState(false);
  const [visible, setVisible] = useState(false);
  // One close per opening: a second request during the leave animation (Escape twice, a click on the
  // backdrop and then on "×") neither closes again nor calls `onClose` again.
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [closing, setClosing] = useState(false);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useEffect(() => setMounted(true), []);
  useEffect(() => {
    if (!open) {
      setVisible(false);
      return;
    }
    setClosing(false);
    const before = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const raf = requestAnimationFrame(() => setVisible(true));
    return () => {
      cancelAnimationFrame(raf);
      document.body.style.overflow = before;
    };
  }, [open]);
  useEffect(
    () => () => {
      if (closeTimer.current) clearTimeout(closeTimer.current);
    },
    [],
  );
  const requestClose = () => {
    if (closeTimer.current) return;
    setClosing(true);
    setVisible(false);
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      onCloseRef.current();
    }, RELEASE_NOTES_CLOSE_MS);
  };

  if (!mounted || typeof document === "undefined" || !open || !releaseInfo) return null;
  const notes = releaseInfo.notes.trim() || "No release notes for this build.";
  const link = releaseInfo.docLink.trim();
  const postUpdate = variant === "postUpdate";
  const heading = postUpdate ? `Welcome to the all new v${releaseInfo.version}` : releaseInfo.version;
  const openDocs = async () => {
    try {
      // The opener checks the address against its scope; it is passed as one argument, never spliced.
      if (isDesktopShell()) await invoke("plugin:opener|open_url", { url: link });
      else window.open(link, "_blank", "noopener");
    } catch (e) {
      console.error("[ReleaseNotes] could not open the documentation:", e);
    }
    requestClose();
  };
  return (
    <Modal
      labelledBy="release-notes-heading"
      closing={closing}
      visible={visible}
      fadeMs={RELEASE_NOTES_FADE_IN_MS}
      scale="window"
      layerClassName="release-notes-layer"
      onBackdrop={requestClose}
      onEscape={requestClose}
      bare
    >
      <FitToViewport>
        <div className="ui-modal-column">
          <div className="ui-modal release-notes-panel">
            <p className="release-notes-eyebrow">{postUpdate ? "Talvenor is up to date" : "Talvenor release notes"}</p>
            <h2 id="release-notes-heading" className={postUpdate ? "ui-modal-title release-heading-fancy" : "ui-modal-title"}>
              {heading}
            </h2>
            <div data-testid="release-notes" className="release-notes-text">
              {notesAreHtml(notes) ? <div dangerouslySetInnerHTML={{ __html: sanitizeNotesHtml(notes) }} /> : <Markdown skipHtml>{notes}</Markdown>}
            </div>
          </div>
          <div className="ui-modal-column-actions">
            {link && (
              <Button variant="secondary" onClick={() => void openDocs()}>
                Read Documentation
              </Button>
            )}
            <button type="button" className="ui-round-button" aria-label="Close" onClick={requestClose}>
              ×
            </button>
          </div>
        </div>
      </FitToViewport>
    </Modal>
  );
}
