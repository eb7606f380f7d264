import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ConnectionPurgedError,
  PURGE_TEXT,
  ServerDownRequestError,
  backendFetch,
  invokePurgeable,
  isConnectionPurgedError,
  pendingRequestCount,
  resetBackendFetchForTests,
  serialAuthLock,
  setNetworkOnline,
} from "./backendFetch";
import { isServerDown, resetServerStatusForTests, reportServerDown } from "./serverStatus";

const BACKEND = "http://localhost:5555";
let calls: { cmd: string; args: unknown }[];
let fetchMock: ReturnType<typeof vi.fn>;

function bridge(version: string | Error = "2.3.4") {
  window.__TALVENOR__ = {
    windowLabel: "main",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "get_app_version") {
        if (version instanceof Error) throw version;
        return version;
      }
      return null;
    },
    listen: () => () => {},
    emit: async (event, payload) => {
      calls.push({ cmd: `emit:${event}`, args: payload });
      return null;
    },
    emitTo: async () => null,
  };
}

// A fetch that answers when told to, and honours abort signals.
function pendingFetch() {
  const resolvers: ((r: Response) => void)[] = [];
  fetchMock = vi.fn((_input: RequestInfo | URL, init?: RequestInit) => {
    return new Promise<Response>((resolve, reject) => {
      resolvers.push(resolve);
      if (init?.signal?.aborted) return reject(init.signal.reason);
      init?.signal?.addEventListener("abort", () => reject(init.signal!.reason));
    });
  });
  vi.stubGlobal("fetch", fetchMock);
  return resolvers;
}

beforeEach(() => {
  calls = [];
  window.__TALVENOR_BACKEND__ = { url: BACKEND, anonKey: "k" };
  resetBackendFetchForTests();
  resetServerStatusForTests();
  bridge();
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TALVENOR__;
  delete window.__TALVENOR_BACKEND__;
});

describe("backendFetch", () => {
  it("refuses at once while offline without touching the network", async () => {
    fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    setNetworkOnline(false);
    await expect(backendFetch(`${BACKEND}/rest/v1/users`)).rejects.toBeInstanceOf(ConnectionPurgedError);
    await expect(backendFetch("https://elsewhere.example/x")).rejects.toBeInstanceOf(ConnectionPurgedError);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("going offline aborts every request in flight, an answered one included", async () => {
    const resolvers = pendingFetch();
    const all = [1, 2, 3].map((n) => backendFetch(`${BACKEND}/rest/v1/t${n}`).then(() => "ok", (e) => e));
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(3));
    expect(pendingRequestCount()).toBe(3);
    setNetworkOnline(true);
    setNetworkOnline(false);
    const results = await Promise.all(all);
    for (const r of results) expect(r).toBeInstanceOf(ConnectionPurgedError);
    expect(pendingRequestCount()).toBe(0);
    expect(resolvers.length).toBe(3);
  });

  it("a caller's own abort fails with the caller's error", async () => {
    pendingFetch();
    const mine = new AbortController();
    const p = backendFetch(`${BACKEND}/x`, { signal: mine.signal });
    mine.abort(new DOMException("mine", "AbortError"));
    await expect(p).rejects.toMatchObject({ message: "mine" });
  });

  it("adds the version header to backend requests only", async () => {
    fetchMock = vi.fn(async () => new Response("{}"));
    vi.stubGlobal("fetch", fetchMock);
    await backendFetch(`${BACKEND}/rest/v1/x`, { headers: { apikey: "k" } });
    await backendFetch("https://elsewhere.example/y");
    const h1 = new Headers(fetchMock.mock.calls[0][1].headers);
    expect(h1.get("x-talvenor-app-version")).toBe("2.3.4");
    expect(h1.get("apikey")).toBe("k");
    expect(new Headers(fetchMock.mock.calls[1][1]?.headers).get("x-talvenor-app-version")).toBeNull();
  });

  it("outside the desktop shell, or after a failed lookup, the version reads 0.0.0", async () => {
    for (const setup of [() => delete window.__TALVENOR__, () => bridge(new Error("no"))]) {
      resetBackendFetchForTests();
      setup();
      fetchMock = vi.fn(async () => new Response("{}"));
      vi.stubGlobal("fetch", fetchMock);
      await backendFetch(`${BACKEND}/x`);
      expect(new Headers(fetchMock.mock.calls[0][1].headers).get("x-talvenor-app-version")).toBe("0.0.0");
    }
  });

  it("a 426 starts the update flow once, unless the request is a pre-update flush", async () => {
    fetchMock = vi.fn(async () => new Response(JSON.stringify({ code: "APP_VERSION_OUTDATED" }), { status: 426 }));
    vi.stubGlobal("fetch", fetchMock);
    const flush = await backendFetch(`${BACKEND}/functions/v1/quor-user-sync`, { headers: { "x-talvenor-pre-update-flush": "1" } });
    expect(flush.status).toBe(426);
    await new Promise((r) => setTimeout(r, 10));
    // The mandatory flow starts with the pre-update flush and its acknowledgement, then hands the
    // scheduled request to the update controller (which waits for the app to be ready).
    expect(calls.filter((c) => c.cmd === "ack_pre_update_flush")).toHaveLength(0);
    const res = await backendFetch(`${BACKEND}/rest/v1/x`);
    await backendFetch(`${BACKEND}/rest/v1/x`);
    expect(res.status).toBe(426);
    await vi.waitFor(() => expect(calls.filter((c) => c.cmd === "ack_pre_update_flush")).toHaveLength(1));
    await vi.waitFor(() => expect(calls.filter((c) => c.cmd === "network_online").length).toBeGreaterThan(0));
    expect(calls.filter((c) => c.cmd === "ack_pre_update_flush")).toHaveLength(1);
  });

  it("a plain P0001 costs only a flush and an update check when no update is offered", async () => {
    const { checkMandatoryUpdateError } = await import("./backendFetch");
    const { markAppReadyForUpdates } = await import("./serverStatus");
    const { resetStartupUpdateForTests, ensureStartupUpdateBootstrap } = await import("../updates/startupUpdateController");
    resetStartupUpdateForTests();
    const replies: Record<string, unknown> = { network_online: true, check_for_update_silent: { status: "none" }, get_app_version: "2.3.4" };
    window.__TALVENOR__!.invoke = async (cmd, args) => {
      calls.push({ cmd, args });
      return replies[cmd] ?? null;
    };
    // The app as it runs: its start-up update check done, ready.
    replies.run_startup_update = { status: "none" };
    await ensureStartupUpdateBootstrap();
    markAppReadyForUpdates();
    calls.length = 0;
    checkMandatoryUpdateError({ code: "P0001", message: "a check of the database failed" });
    await vi.waitFor(() => expect(calls.some((c) => c.cmd === "check_for_update_silent")).toBe(true));
    await new Promise((r) => setTimeout(r, 50));
    const costly = calls.map((c) => c.cmd).filter((c) => ["ack_pre_update_flush", "check_for_update_silent", "run_scheduled_update", "run_startup_update"].includes(c));
    expect(costly).toEqual(["ack_pre_update_flush", "check_for_update_silent"]);
  });

  it("a 503 SERVER_DOWN sets maintenance; the next request fails with ServerDownRequestError", async () => {
    fetchMock = vi.fn(async () => new Response(JSON.stringify({ code: "SERVER_DOWN" }), { status: 503 }));
    vi.stubGlobal("fetch", fetchMock);
    await backendFetch(`${BACKEND}/rest/v1/x`);
    await vi.waitFor(() => expect(isServerDown()).toBe(true));
    await expect(backendFetch(`${BACKEND}/rest/v1/x`)).rejects.toBeInstanceOf(ServerDownRequestError);
    expect(calls).toContainEqual({ cmd: "set_server_down_flag", args: { down: true } });
    await reportServerDown(false);
  });

  it("announces going offline once per change, never before the first online verdict", () => {
    const offline = () => calls.filter((c) => c.cmd === "emit:connection-offline").length;
    setNetworkOnline(false);
    expect(offline()).toBe(0);
    setNetworkOnline(true);
    setNetworkOnline(false);
    setNetworkOnline(false);
    expect(offline()).toBe(1);
    setNetworkOnline(true);
    setNetworkOnline(false);
    expect(offline()).toBe(2);
  });

  it("only server_time_ms is refused while offline", async () => {
    setNetworkOnline(false);
    await expect(invokePurgeable("server_time_ms")).rejects.toBeInstanceOf(ConnectionPurgedError);
    await expect(invokePurgeable("get_app_version")).resolves.toBe("2.3.4");
  });
});

describe("isConnectionPurgedError", () => {
  it.each([
    [new ConnectionPurgedError(), true],
    [new Error(`wrapped: ${PURGE_TEXT}`), true],
    [{ message: PURGE_TEXT }, true],
    [new DOMException("other", "AbortError"), false],
    [null, false],
    ["text", false],
  ])("%s -> %s", (e, want) => expect(isConnectionPurgedError(e)).toBe(want));
});

it("serialAuthLock runs operations one after another, failures included", async () => {
  const order: string[] = [];
  const slow = serialAuthLock("a", 0, async () => {
    await new Promise((r) => setTimeout(r, 20));
    order.push("a");
    throw new Error("a failed");
  });
  const fast = serialAuthLock("b", 0, async () => {
    order.push("b");
    return 2;
  });
  await expect(slow).rejects.toThrow("a failed");
  await expect(fast).resolves.toBe(2);
  expect(order).toEqual(["a", "b"]);
});
