// A network between the program and the stand-in that a test can cut and restore, as the world does: a
// small TCP proxy on loopback. The program's backend, realtime and connectivity-check addresses point at
// the proxy (`networkEnv`); the test keeps talking to the stand-in directly.
//
//   const net = await startNetwork(standin);
//   const app = await signedInApp(standin, email, { env: networkEnv(net) });
//   net.cut();                      // live connections reset, new ones refused
//   net.cut({ newConnections: "blackhole" });  // ... new ones accepted and never answered
//   await net.restore();
import { createServer, connect } from "node:net";

/**
 * Starts the proxy in front of `target` (the stand-in, or anything with a `port`; `targetHost` defaults
 * to 127.0.0.1, where the stand-in listens). Returns { port, url, cut(), restore(), state(), stop() }.
 * `url` names the host "localhost", as the stand-in's own address does (its tokens name the host).
 */
export async function startNetwork(target, { targetHost = "127.0.0.1" } = {}) {
  let mode = "up"; // "up", "refuse" or "blackhole"
  const pairs = new Set(); // { client, upstream } of live connections
  const held = new Set(); // connections accepted while black-holed
  let accepted = 0;

  const resetSocket = (s) => {
    try {
      s.resetAndDestroy();
    } catch {
      s.destroy();
    }
  };

  const onConnection = (client) => {
    accepted += 1;
    client.on("error", () => {});
    if (mode === "blackhole") {
      held.add(client);
      client.once("close", () => held.delete(client));
      return;
    }
    if (mode !== "up") {
      resetSocket(client);
      return;
    }
    const upstream = connect(target.port, targetHost);
    const pair = { client, upstream };
    pairs.add(pair);
    const end = () => {
      pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    upstream.on("error", end);
    client.on("error", end);
    client.once("close", end);
    upstream.once("close", end);
    client.pipe(upstream);
    upstream.pipe(client);
  };

  let server = createServer(onConnection);
  const listen = (port) =>
    new Promise((ok, fail) => {
      server.once("error", fail);
      server.listen(port, "127.0.0.1", () => {
        server.off("error", fail);
        ok(server.address().port);
      });
    });
  const port = await listen(0);
  const closeListener = () => new Promise((ok) => server.close(() => ok()));

  return {
    port,
    url: `http://localhost:${port}`,
    /**
     * Cuts the network: every live connection is reset at once (both ends), and new connections are
     * refused (`newConnections: "refuse"`, the default: the port is closed) or accepted and never
     * answered (`"blackhole"`: a connect that hangs until the caller gives up).
     */
    cut({ newConnections = "refuse" } = {}) {
      mode = newConnections;
      for (const { client, upstream } of pairs) {
        resetSocket(client);
        upstream.destroy();
      }
      pairs.clear();
      if (newConnections === "refuse") server.close();
    },
    /** Brings the network back on the same port; connections held in the black hole are dropped. */
    async restore() {
      for (const s of held) resetSocket(s);
      held.clear();
      if (!server.listening) {
        server = createServer(onConnection);
        // The port was free a moment ago; another program may take it in between, so try a few times.
        for (let i = 0; ; i++) {
          try {
            await listen(port);
            break;
          } catch (e) {
            if (i >= 20) throw e;
            await new Promise((r) => setTimeout(r, 100));
          }
        }
      }
      mode = "up";
    },
    /** { mode, live, accepted }: the mode, live connections and connections accepted so far. */
    state: () => ({ mode, live: pairs.size, accepted }),
    async stop() {
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
      for (const s of held) s.destroy();
      if (server.listening) await closeListener();
    },
  };
}

/** The program's environment that sends its backend, realtime and connectivity-check traffic through `net`. */
export const networkEnv = (net) => ({
  SUPABASE_URL: net.url,
  TALVENOR_REALTIME_URL: net.url,
  TALVENOR_PROBE_URLS: `${net.url}/generate_204`,
});
