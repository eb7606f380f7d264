// The sheet's page HTML in its stored (cleaned) form, taken after every input.
//
// Cleaning parses the whole page, which is most of a keystroke's script on a full page. Most keystrokes
// only change the text of text nodes the sheet already held: when the sheet's markup was in cleaned form
// at the last look and only text changed since, the markup is still in cleaned form (cleaning depends on
// elements and attributes, not on text), so it is taken as it stands. What the text itself can change
// is checked on the markup: a page left visibly empty.
import { cleanSheetHtml, hasPageTags, isVisiblyEmptyHtml } from "./document";

export class SheetCleaner {
  private observer: MutationObserver | null = null;
  /** The sheet's markup when it was last seen in cleaned form. */
  private clean: string | null = null;
  private textChanged = false;
  private otherChange = false;

  /** Starts following the sheet's changes. */
  attach(el: HTMLElement) {
    this.detach();
    this.observer = new MutationObserver((records) => this.note(records));
    this.observer.observe(el, { subtree: true, childList: true, attributes: true, characterData: true });
  }

  detach() {
    this.observer?.disconnect();
    this.observer = null;
    this.clean = null;
  }

  private note(records: MutationRecord[]) {
    for (const r of records) {
      if (r.type === "characterData") this.textChanged = true;
      else this.otherChange = true;
    }
  }

  /** The sheet's page HTML as it is stored: `cleanSheetHtml` of its markup. */
  html(el: HTMLElement): string {
    const followed = this.observer !== null;
    if (this.observer) this.note(this.observer.takeRecords());
    const raw = el.innerHTML;
    const onlyText = followed && !this.otherChange && (this.textChanged || raw === this.clean);
    this.textChanged = false;
    this.otherChange = false;
    const out = this.clean !== null && onlyText && stillClean(raw) ? raw : cleanSheetHtml(raw);
    this.clean = followed && out === raw ? raw : null;
    return out;
  }
}

/** For markup that was in cleaned form before its text changed: whether it still is. */
function stillClean(raw: string): boolean {
  // (A carriage return or a NUL in text would not come back the same from a parse.)
  return raw.trim() !== "" && !/[\r\0]/.test(raw) && hasPageTags(raw) && !isVisiblyEmptyHtml(raw);
}
