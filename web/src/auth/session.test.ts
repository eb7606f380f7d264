import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendClient } from "../backend/client";
import {
  forceSignOut,
  isBackendJwt,
  isNearExpiry,
  isSessionUsable,
  mirrorAuthToNative,
  resetSessionModuleForTests,
  setActiveUser,
  startNativeFeatures,
  whenActiveUserSynced,
} from "./session";
import { isBenignSignInEnd } from "./google";

const b64 = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const jwt = (claims: unknown) => `${b64({ alg: "HS256" })}.${b64(claims)}.sig`;
const now = () => Math.floor(Date.now() / 1000);
const good = { exp: now() + 3600, sub: "u1", iss: "https://localhost.supabase.standin/auth/v1" };

describe("isBackendJwt", () => {
  it.each([
    ["a token of this backend", jwt(good), true],
    ["iss without supabase", jwt({ ...good, iss: "https://localhost/auth/v1" }), false],
    ["iss of another project", jwt({ ...good, iss: "https://other.supabase.co/auth/v1" }), false],
    ["exp as text", jwt({ ...good, exp: String(good.exp) }), false],
    ["sub as number", jwt({ ...good, sub: 7 }), false],
    ["two parts", jwt(good).split(".").slice(0, 2).join("."), false],
    ["payload not JSON", "a.bm90IGpzb24.c", false],
    ["not a text", 42, false],
  ])("%s", (_name, token, want) => expect(isBackendJwt(token, "localhost")).toBe(want));

  it("names the first label of the backend host", () => {
    expect(isBackendJwt(jwt({ ...good, iss: "https://abc.supabase.co/auth/v1" }), "abc.supabase.co")).toBe(true);
    expect(isBackendJwt(jwt({ ...good, iss: "https://abc.supabase.co/auth/v1" }), "xyz.supabase.co")).toBe(false);
  });
});

describe("session tests", () => {
  beforeEach(() => {
    window.__TALVENOR_BACKEND__ = { url: "http://localhost:5555", anonKey: "k" };
  });
  afterEach(() => {
    delete window.__TALVENOR_BACKEND__;
  });
  it("an expired token with a refresh token is usable; without one it is not", () => {
    const expired = jwt({ ...good, exp: now() - 3600 });
    expect(isSessionUsable({ access_token: expired, refresh_token: "r" })).toBe(true);
    expect(isSessionUsable({ access_token: expired, refresh_token: "" })).toBe(false);
    expect(isSessionUsable({ access_token: jwt({ ...good, iss: "x" }), refresh_token: "r" })).toBe(false);
  });
  it("near expiry inside the 600 s window", () => {
    expect(isNearExpiry({ access_token: jwt({ ...good, exp: now() + 500 }), refresh_token: "r" })).toBe(true);
    expect(isNearExpiry({ access_token: jwt({ ...good, exp: now() + 900 }), refresh_token: "r" })).toBe(false);
  });
});

describe("native hand-off order", () => {
  let calls: [string, unknown][];
  let release: (() => void) | null;
  beforeEach(() => {
    calls = [];
    release = null;
    resetSessionModuleForTests();
    window.__TALVENOR__ = {
      windowLabel: "main",
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        if (cmd === "update_active_user" && (args as { userId: string }).userId === "slow") {
          await new Promise<void>((r) => (release = r));
        }
        return null;
      },
      listen: () => () => {},
      emit: async () => null,
      emitTo: async () => null,
    };
  });
  afterEach(() => {
    delete window.__TALVENOR__;
  });

  it("sign-in: update_active_user, then update_jwt, update_auth_status, ai_ws_reauth", async () => {
    setActiveUser("u1");
    await mirrorAuthToNative(true, "tok");
    expect(calls).toEqual([
      ["update_active_user", { userId: "u1" }],
      ["update_jwt", { token: "tok" }],
      ["update_auth_status", { status: true }],
      ["ai_ws_reauth", {}],
    ]);
  });

  it("a token hand-off for a user who is no longer current is dropped", async () => {
    setActiveUser("slow");
    const pending = mirrorAuthToNative(true, "old-token");
    await new Promise((r) => setTimeout(r, 0));
    setActiveUser("u2");
    release!();
    await pending;
    await whenActiveUserSynced();
    expect(calls.map((c) => c[0])).toEqual(["update_active_user", "update_active_user"]);
    expect(calls[1]).toEqual(["update_active_user", { userId: "u2" }]);
  });

  it("feature start: a new user gets the full start, the same user again only ai_ws_connect", async () => {
    setActiveUser("u1");
    await startNativeFeatures("u1");
    await startNativeFeatures("u1");
    const names = calls.map((c) => c[0]).filter((c) => c !== "update_active_user");
    expect(names).toEqual(["set_hotkey_enabled", "ai_ws_connect", "ai_ws_reauth", "refresh_voice_hotkeys", "ai_ws_connect"]);
  });

  describe("forced sign-out", () => {
    afterEach(() => vi.restoreAllMocks());
    const signOutWhile = (during: () => void) =>
      vi.spyOn(backendClient.auth, "signOut").mockImplementation(async () => {
        during();
        return { error: null };
      });

    it("ends the active user's session on the backend, then here", async () => {
      setActiveUser("u1");
      const backend = signOutWhile(() => {});
      const clearLocal = vi.fn(async () => {});
      expect(await forceSignOut("u1", "profile_missing", clearLocal)).toBe(true);
      expect(backend).toHaveBeenCalledWith({ scope: "global" });
      expect(clearLocal).toHaveBeenCalledOnce();
      expect(calls.map((c) => c[0])).toContain("clear_all_voice_hotkeys");
    });

    it("a user who signs in while the backend signs the old one out keeps their session", async () => {
      setActiveUser("u1");
      signOutWhile(() => setActiveUser("u2"));
      const clearLocal = vi.fn(async () => {});
      expect(await forceSignOut("u1", "session_error", clearLocal)).toBe(false);
      expect(clearLocal).not.toHaveBeenCalled();
    });
  });
});

it.each([
  ["Google sign-in was superseded by a new attempt.", true],
  ["Google sign-in was cancelled.", true],
  ["Google sign-in timed out. Please try again.", true],
  ["access_denied", false],
])("isBenignSignInEnd(%s) = %s", (text, want) => expect(isBenignSignInEnd(text)).toBe(want));
