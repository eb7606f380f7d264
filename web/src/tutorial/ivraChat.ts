// The persona chat's request and its reply stream: "data: {...}" lines over UTF-8 text.
import { backendFetch } from "../backend/backendFetch";
import { backendSettings } from "../backend/config";
import { emit } from "../native/bridge";

export const OFFLINE_TEXT = "An active internet connection is required for voice features.";
export const UNREACHABLE_TEXT = "Could not reach Ivra chat.";
export const EMPTY_TEXT = "Empty response from Ivra chat.";
export const NOT_SIGNED_IN_TEXT = "Not signed in";
export const BUBBLE_FAILED_TEXT = "Couldn't reach Ivra right now.";

export class IvraChatError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "IvraChatError";
  }
}

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
}

/** What one stream line says: a piece of text, a failure, or nothing. */
function readLine(line: string): { delta?: string; error?: string } | null {
  const t = line.trim();
  if (!t.startsWith("data:")) return null;
  const payload = t.slice(5).trim();
  if (!payload || payload === "[DONE]") return null;
  let v: unknown;
  try {
    v = JSON.parse(payload);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object") return null;
  const o = v as { delta?: unknown; error?: unknown };
  if (o.error !== undefined && o.error !== null && o.error !== false) return { error: typeof o.error === "string" ? o.error : JSON.stringify(o.error) };
  if (typeof o.delta === "string" && o.delta) return { delta: o.delta };
  return null;
}

/** Reads the reply to its end, handing each text piece to onDelta; an error line fails it. */
export async function readIvraStream(body: ReadableStream<Uint8Array>, onDelta: (text: string) => void): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  const handle = (line: string) => {
    const r = readLine(line);
    if (!r) return;
    if (r.error !== undefined) throw new IvraChatError(r.error);
    if (r.delta) onDelta(r.delta);
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let nl: number;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        handle(line);
      }
    }
    buffer += decoder.decode();
    for (const line of buffer.split("\n")) handle(line);
  } catch (e) {
    void reader.cancel().catch(() => {});
    throw e;
  }
}

const CONNECTION_RE = /failed to fetch|networkerror|network|load failed/i;

function connectionFailure(): IvraChatError {
  void emit("action-error", { text: OFFLINE_TEXT }).catch(() => {});
  return new IvraChatError(OFFLINE_TEXT);
}

/** Sends the conversation and streams the reply; fails with IvraChatError. */
export async function sendIvraChat(
  messages: ChatMessage[],
  accessToken: string | null | undefined,
  onDelta: (text: string) => void,
  signal?: AbortSignal,
): Promise<void> {
  if (!accessToken) throw new IvraChatError(NOT_SIGNED_IN_TEXT);
  const { url, anonKey } = backendSettings();
  let res: Response;
  try {
    res = await backendFetch(`${url.replace(/\/+$/, "")}/functions/v1/quor-ivra-chat`, {
      method: "POST",
      headers: { Authorization: `Bearer ${accessToken}`, apikey: anonKey, "Content-Type": "application/json" },
      body: JSON.stringify({ messages }),
      signal,
    });
  } catch (e) {
    if (signal?.aborted) throw e;
    const text = e instanceof Error ? e.message : typeof e === "string" ? e : "";
    if (CONNECTION_RE.test(text) || text.toLowerCase().includes("connection")) throw connectionFailure();
    throw new IvraChatError(text || UNREACHABLE_TEXT);
  }
  if (!res.ok) {
    const raw = await res.text().catch(() => "");
    let text = "";
    try {
      const j = JSON.parse(raw) as { error?: unknown; message?: unknown };
      const field = j && typeof j === "object" ? (j.error ?? j.message) : undefined;
      if (typeof field === "string" && field) text = field;
    } catch {
      /* not JSON */
    }
    if (!text) text = raw.trim() || `Ivra chat failed (${res.status})`;
    if (res.status === 0 || res.status >= 500) void emit("action-error", { text: OFFLINE_TEXT }).catch(() => {});
    throw new IvraChatError(text);
  }
  if (!res.body) throw new IvraChatError(EMPTY_TEXT);
  await readIvraStream(res.body, onDelta);
}
