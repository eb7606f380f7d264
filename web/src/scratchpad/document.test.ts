import { describe, expect, it } from "vitest";
import {
  addScratchpadPage,
  appendVoiceText,
  applyOverlayWrite,
  balanceHtml,
  cleanPageHtml,
  cleanSheetHtml,
  decodeEscapedHtml,
  goToScratchpadPage,
  parseScratchpadDocument,
  pruneEmptyPages,
  rebaseEdit,
  sanitizeScratchpadHtml,
  scratchpadContentSize,
  serializeScratchpadDocument,
  storedPageHtml,
  voiceTextToHtml,
  type ScratchpadDocument,
} from "./document";
import { readInkRecord, safeStrokeColour, writeInkRecord, type InkDrawing } from "./ink";

const drawing: InkDrawing = {
  id: "ink_abc_123456",
  ow: 900,
  x: 10.123,
  y: 20,
  w: 120.5,
  h: 80,
  caption: "a box & arrow",
  strokes: [{ c: "#5c5c5c", w: 3, p: [[0, 0], [0.5, 0.25], [1, 1.2]] }],
};
const slot = `<div class="sp-ink-slot" data-sp-ink="${writeInkRecord(drawing)}"></div>`;
const page = (html: string, zoom = 1, id = "p_x") => ({ id, html, zoom });
const doc = (i: number, ...htmls: string[]): ScratchpadDocument => ({ v: 1, i, pages: htmls.map((h, k) => page(h, 1, `p_${k}`)) });

describe("stored form", () => {
  it("is bare HTML for one page at index 0 and zoom 1, JSON otherwise", () => {
    expect(serializeScratchpadDocument(doc(0, "<div>a</div>"))).toBe("<div>a</div>");
    const zoomed = serializeScratchpadDocument({ v: 1, i: 0, pages: [page("<div>a</div>", 1.2)] });
    expect(JSON.parse(zoomed)).toEqual({ v: 1, i: 0, pages: [{ id: "p_x", html: "<div>a</div>", zoom: 1.2 }] });
    expect(Object.keys(JSON.parse(zoomed))).toEqual(["v", "i", "pages"]);
  });

  it("parses empty, plain, other versions and limits", () => {
    const empty = parseScratchpadDocument("  ");
    expect(empty.pages).toHaveLength(1);
    expect(empty.pages[0].id).toMatch(/^p_[0-9a-z]+_[0-9a-z]{5}$/);
    expect(parseScratchpadDocument('{"v":2,"pages":[{"html":"x"}]}').pages[0].html).toBe('{"v":2,"pages":[{"html":"x"}]}');
    const many = JSON.stringify({ v: 1, i: 99, pages: Array.from({ length: 45 }, (_, k) => ({ id: `p${k}`, html: `<div>${k}</div>`, zoom: k === 0 ? 7 : k === 1 ? 0.25 : 1 })) });
    const d = parseScratchpadDocument(many);
    expect(d.pages).toHaveLength(40);
    expect(d.i).toBe(39);
    expect(d.pages[0].zoom).toBe(2.4);
    expect(d.pages[1].zoom).toBe(0.3);
    expect(parseScratchpadDocument('{"v":1,"i":"x","pages":[{"html":"<div>a</div>","zoom":0}]}')).toMatchObject({ i: 0, pages: [{ zoom: 1 }] });
  });

  it("prunes empty pages except the target", () => {
    expect(serializeScratchpadDocument(doc(0, "<div>a</div>", "<div><br></div>", "<div>c</div>"))).toBe(
      JSON.stringify({ v: 1, i: 0, pages: [page("<div>a</div>", 1, "p_0"), page("<div>c</div>", 1, "p_2")] }),
    );
    expect(pruneEmptyPages(doc(1, "<div>a</div>", "", "<div>c</div>"), 1).pages).toHaveLength(3);
    expect(goToScratchpadPage(doc(1, "<div>a</div>", "", "<div>c</div>"), 2)).toMatchObject({ i: 1, pages: [{ id: "p_0" }, { id: "p_2" }] });
    const drawn = pruneEmptyPages(doc(0, "<div>a</div>", slot), 0);
    expect(drawn.pages).toHaveLength(2);
  });

  it("writes each pad of a run of edits the same as JSON.stringify, whatever the earlier pads were", () => {
    // Pads as an editor makes them, one after another: pages are replaced, the rest kept as objects.
    const pages = ["<div>a</div>", "<div>b</div>", "<div>c</div>", "<div>d</div>"].map((h, k) => page(h, 1, `p_${k}`));
    const edit = (d: ScratchpadDocument, at: number, html: string, zoom?: number): ScratchpadDocument => ({
      ...d,
      pages: d.pages.map((p, k) => (k === at ? { ...p, html, zoom: zoom ?? p.zoom } : p)),
    });
    let d: ScratchpadDocument = { v: 1, i: 2, pages };
    const steps: [string, (d: ScratchpadDocument) => ScratchpadDocument][] = [
      ["first write", (x) => x],
      ["a letter on the current page", (x) => edit(x, 2, "<div>cx</div>")],
      ["another letter", (x) => edit(x, 2, "<div>cxy</div>")],
      ["the same pad again", (x) => x],
      ["the same length, other text", (x) => edit(x, 2, "<div>cxz</div>")],
      ["another page (a caption)", (x) => edit(x, 0, "<div>A</div>")],
      ["back on the current page", (x) => edit(x, 2, "<div>cxz!</div>")],
      ["two pages at once", (x) => edit(edit(x, 1, "<div>B</div>"), 3, "<div>D</div>")],
      ["a zoom", (x) => edit(x, 2, "<div>cxz!</div>", 1.5)],
      ["turned to the first page", (x) => ({ ...x, i: 0 })],
      ["the first page emptied and left", (x) => ({ ...edit(x, 0, ""), i: 1 })],
      ["the last page", (x) => ({ ...x, i: x.pages.length - 1 })],
      ["a letter there", (x) => edit(x, x.pages.length - 1, "<div>Dd</div>")],
      ["a page changed in place", (x) => {
        x.pages[0].html = "<div>in place</div>";
        return x;
      }],
      ["a page fewer", (x) => ({ ...x, i: 0, pages: x.pages.slice(1) })],
    ];
    for (const [what, step] of steps) {
      d = step(d);
      const p = pruneEmptyPages(d, d.i);
      expect(serializeScratchpadDocument(d), what).toBe(JSON.stringify({ v: 1, i: p.i, pages: p.pages.map(({ id, html, zoom }) => ({ id, html, zoom })) }));
    }
  });

  it("adds a page only after a non-empty current page and below 40", () => {
    expect(addScratchpadPage(doc(0, "")).pages).toHaveLength(1);
    const added = addScratchpadPage({ v: 1, i: 0, pages: [page("<div>a</div>", 1.5)] });
    expect(added).toMatchObject({ i: 1, pages: [{ html: "<div>a</div>" }, { html: "", zoom: 1.5 }] });
    const full = doc(39, ...Array.from({ length: 40 }, (_, k) => `<div>${k}</div>`));
    expect(addScratchpadPage(full).pages).toHaveLength(40);
  });
});

describe("sanitiser", () => {
  it.each([
    ["<div>a<script>alert(1)</script></div>", "<div>a</div>"],
    ["<p>x<img src=x onerror=alert(1)>y</p>", "<p>xy</p>"],
    ['<font face="Arial" color="red">t</font>', '<span style="font-family: Arial; color: red">t</span>'],
    ['<font face="x;url(a)">t</font>', "t"],
    ["<u>under</u><a href='javascript:x'>link</a>", "underlink"],
    ['<span style="color: red; position: fixed; background-image: url(x)">t</span>', '<span style="color: red">t</span>'],
    ['<span style="text-decoration: underline line-through">t</span>', '<span style="text-decoration: line-through">t</span>'],
    ['<span style="background-color: transparent">t</span>', "t"],
    ['<span style="color: expression(alert(1))">t</span>', "t"],
    ['<div class="x sp-ink-slot-y" id="a" onclick="x">t</div>', '<div class="x sp-ink-slot-y">t</div>'],
    ['<hr class="scratchpad-divider other">', '<hr class="scratchpad-divider">'],
    ['<div data-sp-ink="2|a">inner</div>', '<div data-sp-ink="2|a" class="sp-ink-slot"></div>'],
    ["<!-- c --><b>b</b><strike>s</strike>", "<b>b</b><strike>s</strike>"],
  ])("%s", (input, output) => {
    expect(sanitizeScratchpadHtml(input)).toBe(output);
  });

  it("leaves nothing of hostile markup and runs none of it", () => {
    const w = window as unknown as { pwned?: number };
    w.pwned = 0;
    const hostile = `<img src=x onerror="window.pwned=1"><svg onload="window.pwned=2"><circle/></svg>
      <div style="background: url(javascript:alert(1)); color: blue">t</div><span style="width: url( x)">u</span>
      <iframe src="javascript:window.pwned=3"></iframe><object data="x"></object><style>*{}</style>`;
    const out = sanitizeScratchpadHtml(hostile);
    expect(w.pwned).toBe(0);
    expect(out).not.toMatch(/onerror|onload|javascript|url|svg|img|iframe|object|style>/i);
    expect(out).toContain('<div style="color: blue">t</div>');
  });

  it("balances and decodes escaped HTML", () => {
    expect(balanceHtml("<div><b>x</div></i>y<br><span")).toBe("<div><b>x</b></div>y<br>");
    expect(balanceHtml("<ul><li>a")).toBe("<ul><li>a</li></ul>");
    expect(balanceHtml("<b>3</b> < 5")).toBe("<b>3</b> < 5");
    expect(cleanPageHtml("<b>Brot</b> & 3 < 5")).toBe("<b>Brot</b> &amp; 3 &lt; 5");
    expect(decodeEscapedHtml("&lt;div&gt;a &amp; b&lt;/div&gt;")).toBe("<div>a & b</div>");
    expect(decodeEscapedHtml("a &lt; b")).toBe("a &lt; b");
    expect(cleanPageHtml("&lt;div&gt;hi&lt;/div&gt;")).toBe("<div>hi</div>");
    expect(cleanPageHtml("one\n\n<two> & \"3\"")).toBe("<div>one</div><div><br></div><div>&lt;two&gt; &amp; &quot;3&quot;</div>");
    expect(cleanPageHtml("<div><br></div>")).toBe("");
  });
});

describe("voice text", () => {
  it("marks up plain text and escapes what looks like other markup", () => {
    expect(appendVoiceText("", "Buy **milk**\n\n~~old~~")).toBe("<div>Buy <b>milk</b></div><div><br></div><div><s>old</s></div>");
    expect(voiceTextToHtml("<script>x</script>")).toBe("<div>&lt;script&gt;x&lt;/script&gt;</div>");
    expect(voiceTextToHtml("a *b* and __c__")).toBe("<div>a <i>b</i> and <s>c</s></div>");
    expect(voiceTextToHtml("<b>bold</b> <img src=x onerror=1>")).toBe("<div><b>bold</b> </div>");
    expect(appendVoiceText("<div>x</div>", "  ")).toBe("<div>x</div>");
  });

  it("goes to the end of the current page only, after its drawings", () => {
    const stored = serializeScratchpadDocument(doc(1, "<div>a</div>", `<div>b</div>${slot}`));
    const next = JSON.parse(appendVoiceText(stored, "c"));
    expect(next.pages[0].html).toBe("<div>a</div>");
    expect(next.pages[1].html).toBe(`<div>b</div>${sanitizeScratchpadHtml(slot)}<div>c</div>`);
  });

  it("the overlay's single page replaces only the current page", () => {
    const stored = serializeScratchpadDocument(doc(1, "<div>a</div>", "<div>b</div>", "<div>c</div>"));
    const next = JSON.parse(applyOverlayWrite(stored, "<div>B</div>"));
    expect(next.pages.map((p: { html: string }) => p.html)).toEqual(["<div>a</div>", "<div>B</div>", "<div>c</div>"]);
    expect(applyOverlayWrite("<div>a</div>", "<div>z</div>")).toBe("<div>z</div>");
  });

  it("measures visible text plus 80 per drawing", () => {
    expect(scratchpadContentSize(`<div>ab</div><div>c  d</div>${slot}`)).toBe("ab c d".length + 80);
  });
});

describe("ink records", () => {
  it("round-trips the current form", () => {
    const rec = writeInkRecord(drawing);
    expect(rec).toBe("2|ink_abc_123456|900|10.12|20|120.5|80|a%20box%20%26%20arrow|#5c5c5c,3,0 0 500 250 1000 1000");
    expect(readInkRecord(rec)).toEqual({ ...drawing, x: 10.12, strokes: [{ c: "#5c5c5c", w: 3, p: [[0, 0], [0.5, 0.25], [1, 1]] }] });
    expect(readInkRecord(encodeURIComponent(rec))?.id).toBe("ink_abc_123456");
  });

  it.each([[""], ["2|x|900|0|0|10"], ["2||900|0|0|10|10||#000,2,0 0 1 1"], ["2|x|0|0|0|10|10||#000,2,0 0 1 1"], ["2|x|900|0|0|10|10||#000,2,5 5"], ["{}"], ["not json"]])(
    "rejects %s",
    (rec) => expect(readInkRecord(rec)).toBeNull(),
  );

  it.each([
    ["#abc", "#abc"],
    ["#a1b2c3", "#a1b2c3"],
    ["#a1b2c3d4", "#a1b2c3d4"],
    ["rgb(1, 2, 3)", "rgb(1, 2, 3)"],
    ["rgba(1,2,3,0.5)", "rgba(1,2,3,0.5)"],
    ["red", "#5c5c5c"],
    ["#abcd", "#5c5c5c"],
    ["url(x)", "#5c5c5c"],
    ['#000" onload="x', "#5c5c5c"],
  ])("colour %s", (c, want) => expect(safeStrokeColour(c)).toBe(want));
});

describe("an edit made on an older pad", () => {
  it("keeps a voice append that arrived meanwhile and yields to any other change", () => {
    const base = "<div>Plan</div>";
    const appended = appendVoiceText(base, "Buy milk");
    expect(rebaseEdit(base, "<div>Plan!</div>", base)).toBe("<div>Plan!</div>");
    expect(rebaseEdit(base, "<div>Plan!</div>", appended)).toBe("<div>Plan!</div><div>Buy milk</div>");
    expect(rebaseEdit(base, "<div>Plan!</div>", "<div>Other</div>")).toBe("<div>Other</div>");
  });
});

describe("text the user typed", () => {
  // What the sheet holds after typing (the first line of a page is bare text, later lines are blocks),
  // as the text the user sees.
  const typed = [
    "Einkauf: <b>Brot</b> & Äpfel, 3 < 5",
    "<",
    "a <b",
    `"Zitat" und 'so' >`,
    "&lt;div&gt; &amp; &nbsp; &#60;",
    "<div>&lt;i&gt;</div>",
  ];
  const asMarkup = (text: string) => {
    const el = document.createElement("div");
    el.textContent = text;
    return el.innerHTML;
  };
  const shown = (html: string) => {
    const el = document.createElement("div");
    el.innerHTML = html;
    return Array.from(el.childNodes, (n) => n.textContent).join("\n");
  };

  it.each(typed)("%s is stored, read back, appended to and rebased as the same characters", (text) => {
    const m = asMarkup(text);
    const sheets: [string, string[]][] = [[m, [text]], [`<div>${m}</div>`, [text]], [`${m}<div>${m}</div>`, [text, text]]];
    for (const [sheet, lines] of sheets) {
      const stored = cleanSheetHtml(sheet);
      expect(shown(stored)).toBe(lines.join("\n"));
      // Read back after a restart, then again as the editor stores what it shows.
      expect(storedPageHtml(stored)).toBe(stored);
      expect(cleanSheetHtml(storedPageHtml(stored))).toBe(stored);
      const pad = serializeScratchpadDocument({ v: 1, i: 0, pages: [page(stored)] });
      expect(parseScratchpadDocument(pad).pages[0].html).toBe(stored);
      // A voice append, and an edit that raced it, leave the typed text as it was.
      const appended = appendVoiceText(pad, "Buy milk");
      expect(appended).toBe(`${stored}<div>Buy milk</div>`);
      const edited = cleanSheetHtml(`${sheet}<div>!</div>`);
      expect(rebaseEdit(pad, edited, appended)).toBe(`${edited}<div>Buy milk</div>`);
    }
  });

  it("a pad kept as plain text or as escaped markup before the editor wrote it loads as it looked", () => {
    expect(storedPageHtml("Buy milk\nCall Ann & Bob")).toBe("<div>Buy milk</div><div>Call Ann &amp; Bob</div>");
    expect(storedPageHtml("&lt;div&gt;&lt;b&gt;bold&lt;/b&gt;&lt;/div&gt;")).toBe("<div><b>bold</b></div>");
    expect(storedPageHtml("seeded &amp; kept")).toBe("<div>seeded &amp; kept</div>");
    expect(storedPageHtml('<div><b>bold</b> <span style="color: rgb(44, 95, 74)">green</span></div><ul><li>one</li></ul>')).toBe(
      '<div><b>bold</b> <span style="color: rgb(44, 95, 74)">green</span></div><ul><li>one</li></ul>',
    );
    expect(storedPageHtml("<div><br></div>")).toBe("");
  });
});
