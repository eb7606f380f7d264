import { afterEach, describe, expect, it } from "vitest";
import { cleanSheetHtml } from "./document";
import { SheetCleaner } from "./sheetClean";

afterEach(() => {
  document.body.innerHTML = "";
});

/** A sheet showing `html`, followed by a cleaner that has taken it once. */
function sheetShowing(html: string) {
  const el = document.createElement("div");
  el.contentEditable = "true";
  document.body.appendChild(el);
  const cleaner = new SheetCleaner();
  cleaner.attach(el);
  el.innerHTML = html;
  cleaner.html(el);
  return { el, cleaner };
}

const firstText = (el: Node): Text => {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  return walker.nextNode() as Text;
};

describe("the sheet's cleaned page HTML", () => {
  // Each edit is made the way the browser makes it, then the result must be what cleaning the whole
  // markup gives; the same edit again (a second keystroke) as well.
  it.each([
    { name: "a letter typed into clean text", start: "<div>Plan the <b>trip</b></div>", edit: (el: HTMLElement) => firstText(el).appendData("s") },
    { name: "&, < and a no-break space typed", start: "<div>a</div>", edit: (el: HTMLElement) => firstText(el).appendData(" & <x \u00a0") },
    { name: "markup typed as text stays text", start: "<div>x</div>", edit: (el: HTMLElement) => firstText(el).appendData("<b>bold</b> & 3 < 5") },
    { name: "the last letter deleted leaves the page empty", start: "<div>x</div>", edit: (el: HTMLElement) => firstText(el).deleteData(0, 1) },
    { name: "a carriage return in text", start: "<div>a</div>", edit: (el: HTMLElement) => firstText(el).appendData("\r\nb") },
    { name: "text typed into markup that was not clean", start: '<div style="position: fixed">a<img src="x"></div>', edit: (el: HTMLElement) => firstText(el).appendData("b") },
    { name: "an attribute set by a command", start: "<div>a</div>", edit: (el: HTMLElement) => (el.firstChild as HTMLElement).setAttribute("onclick", "x()") },
    {
      name: "an attribute set and a letter typed in one input",
      start: "<div>a</div>",
      edit: (el: HTMLElement) => {
        (el.firstChild as HTMLElement).setAttribute("style", "position: fixed; color: red");
        firstText(el).appendData("b");
      },
    },
    { name: "an element inserted", start: "<div>a</div>", edit: (el: HTMLElement) => el.firstChild!.appendChild(document.createElement("script")) },
    { name: "a comment's text changed", start: "<div>a<!--c--></div>", edit: (el: HTMLElement) => ((el.firstChild as HTMLElement).lastChild as Comment).appendData("d") },
  ])("$name", ({ start, edit }) => {
    const { el, cleaner } = sheetShowing(start);
    edit(el);
    expect(cleaner.html(el)).toBe(cleanSheetHtml(el.innerHTML));
    edit(el);
    expect(cleaner.html(el)).toBe(cleanSheetHtml(el.innerHTML));
  });

  it("a change made while it was not following is cleaned in full", () => {
    const { el, cleaner } = sheetShowing("<div>a</div>");
    cleaner.detach();
    (el.firstChild as HTMLElement).setAttribute("style", "position: fixed");
    firstText(el).appendData("b");
    expect(cleaner.html(el)).toBe("<div>ab</div>");
    cleaner.attach(el);
    firstText(el).appendData("c");
    expect(cleaner.html(el)).toBe("<div>abc</div>");
  });
});
