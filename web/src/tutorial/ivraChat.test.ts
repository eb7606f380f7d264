import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { resetBackendFetchForTests } from "../backend/backendFetch";
import { EMPTY_TEXT, IvraChatError, NOT_SIGNED_IN_TEXT, OFFLINE_TEXT, UNREACHABLE_TEXT, readIvraStream, sendIvraChat } from "./ivraChat";

const enc = new TextEncoder();
function streamOf(chunks: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(typeof ch === "string" ? enc.encode(ch) : ch);
      c.close();
    },
  });
}
async function read(chunks: (string | Uint8Array)[]) {
  const got: string[] = [];
  let error: string | null = null;
  try {
    await readIvraStream(streamOf(chunks), (d) => got.push(d));
  } catch (e) {
    error = e instanceof IvraChatError ? e.message : String(e);
  }
  return { text: got.join(""), error };
}

describe("reading the reply stream", () => {
  const e = enc.encode("data: {\"delta\":\"é\"}\n");
  const split = e.indexOf(0xc3) + 1; // inside the two bytes of "é"
  const table: [string, (string | Uint8Array)[], string, string | null][] = [
    ["[DONE] in the middle of a chunk reads on", ['data: {"delta":"a"}\ndata: [DONE]\ndata: {"delta":"b"}\n'], "ab", null],
    ["a last line without a line feed", ['data: {"delta":"x"}\n', 'data: {"delta":"y"}'], "xy", null],
    ["invalid JSON is skipped", ['data: {nope\ndata: {"delta":"ok"}\n'], "ok", null],
    ["an error payload fails the reply after what came before", ['data: {"delta":"par"}\ndata: {"error":"model down"}\ndata: {"delta":"x"}\n'], "par", "model down"],
    ["an empty payload and other lines carry nothing", ["data:\n: comment\nevent: x\n", '  data:  {"delta":"z"}  \n'], "z", null],
    ["a line split across chunks", ['data: {"del', 'ta":"split"}', "\n"], "split", null],
    ["a multi-byte character split across chunks", [e.slice(0, split), e.slice(split)], "é", null],
    ["an empty delta adds nothing", ['data: {"delta":""}\ndata: {"other":1}\n'], "", null],
  ];
  it.each(table)("%s", async (_name, chunks, text, error) => {
    expect(await read(chunks)).toEqual({ text, error });
  });
});

describe("sending", () => {
  let fake: FakeBridge;
  let fetchMock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    resetBackendFetchForTests();
    window.__TALVENOR_BACKEND__ = { url: "http://backend.test/", anonKey: "anon-key" };
    fake = installFakeBridge({ get_app_version: () => "1.2.3" });
    fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    removeFakeBridge();
    delete window.__TALVENOR_BACKEND__;
  });

  const offlineNotices = () => fake.named("emit:action-error");
  const run = async () => {
    const got: string[] = [];
    try {
      await sendIvraChat([{ role: "user", content: "hi" }], "tok", (d) => got.push(d));
      return { ok: got.join("") };
    } catch (e) {
      expect(e).toBeInstanceOf(IvraChatError);
      return { error: (e as Error).message };
    }
  };

  it("posts the conversation with the token, key and version, and streams the reply", async () => {
    fetchMock.mockResolvedValue(new Response(streamOf(['data: {"delta":"Hi "}\ndata: {"delta":"there"}\ndata: [DONE]\n'])));
    expect(await run()).toEqual({ ok: "Hi there" });
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe("http://backend.test/functions/v1/quor-ivra-chat");
    const h = new Headers(init.headers);
    expect([h.get("authorization"), h.get("apikey"), h.get("content-type"), h.get("x-talvenor-app-version")]).toEqual(["Bearer tok", "anon-key", "application/json", "1.2.3"]);
    expect(JSON.parse(init.body as string)).toEqual({ messages: [{ role: "user", content: "hi" }] });
  });

  const failures: [string, () => unknown, string, boolean][] = [
    ["Failed to fetch", () => Promise.reject(new TypeError("Failed to fetch")), OFFLINE_TEXT, true],
    ["NetworkError", () => Promise.reject(new TypeError("NetworkError when attempting to fetch resource.")), OFFLINE_TEXT, true],
    ["Load failed", () => Promise.reject(new TypeError("Load failed")), OFFLINE_TEXT, true],
    ["a connection text", () => Promise.reject(new Error("The Connection was reset")), OFFLINE_TEXT, true],
    ["another fetch failure", () => Promise.reject(new Error("bad certificate")), "bad certificate", false],
    ["a failure without text", () => Promise.reject(new Error("")), UNREACHABLE_TEXT, false],
    ["500 with a JSON error", () => Promise.resolve(new Response(JSON.stringify({ error: "model down" }), { status: 500 })), "model down", true],
    ["400 with a JSON message", () => Promise.resolve(new Response(JSON.stringify({ message: "too long" }), { status: 400 })), "too long", false],
    ["400 with a text body", () => Promise.resolve(new Response("bad input", { status: 400 })), "bad input", false],
    ["403 without a body", () => Promise.resolve(new Response(null, { status: 403 })), "Ivra chat failed (403)", false],
    ["no body", () => Promise.resolve(new Response(null, { status: 200 })), EMPTY_TEXT, false],
  ];
  it.each(failures)("%s", async (_n, answer, text, notice) => {
    fetchMock.mockImplementation(answer);
    expect(await run()).toEqual({ error: text });
    await Promise.resolve();
    expect(offlineNotices()).toEqual(notice ? [{ text: OFFLINE_TEXT }] : []);
  });

  it("status 0 fails with its number and tells the user about the connection", async () => {
    const r = new Response(null, { status: 200 });
    Object.defineProperty(r, "ok", { value: false });
    Object.defineProperty(r, "status", { value: 0 });
    fetchMock.mockResolvedValue(r);
    expect(await run()).toEqual({ error: "Ivra chat failed (0)" });
    expect(offlineNotices()).toEqual([{ text: OFFLINE_TEXT }]);
  });

  it("without a token no request is made", async () => {
    await expect(sendIvraChat([], null, () => {})).rejects.toThrow(NOT_SIGNED_IN_TEXT);
    expect(fetchMock).not.toHaveBeenCalled();
  });
});
