// The cuttable network of the end-to-end tests, against a small echo server: what passes while it is up,
// what a cut does to live and new connections, and that a restore brings it back on the same address.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer, connect } from "node:net";
import { startNetwork } from "./network.mjs";

// Connects to the proxy; resolves { socket, echo(text) } once connected, or the connect's error.
function open(port) {
  return new Promise((ok, fail) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("error", fail);
    socket.once("connect", () => {
      socket.off("error", fail);
      socket.on("error", () => {}); // a cut resets it
      let got = "";
      socket.on("data", (d) => (got += d));
      const echo = (text, ms = 2000) =>
        new Promise((done, nope) => {
          socket.write(text);
          const end = Date.now() + ms;
          const poll = () => (got.includes(text) ? done(got) : Date.now() > end ? nope(new Error("no echo")) : setTimeout(poll, 10));
          poll();
        });
      ok({ socket, echo });
    });
  });
}
const closed = (socket) => new Promise((ok) => (socket.destroyed ? ok() : socket.once("close", ok)));

test("the network passes traffic, a cut resets live connections and refuses or black-holes new ones, a restore brings it back", async () => {
  const echo = createServer((s) => {
    s.on("error", () => {});
    s.pipe(s);
  });
  await new Promise((ok) => echo.listen(0, "127.0.0.1", ok));
  const net = await startNetwork({ port: echo.address().port });
  try {
    assert.equal(net.url, `http://localhost:${net.port}`);
    const a = await open(net.port);
    await a.echo("one");
    assert.equal(net.state().live, 1);

    net.cut();
    await closed(a.socket);
    await assert.rejects(open(net.port), { code: "ECONNREFUSED" });

    await net.restore();
    const b = await open(net.port);
    await b.echo("two");

    net.cut({ newConnections: "blackhole" });
    await closed(b.socket);
    const c = await open(net.port); // the connect succeeds ...
    await assert.rejects(c.echo("three", 300)); // ... and nothing ever answers
    await net.restore();
    await closed(c.socket);
    const d = await open(net.port);
    await d.echo("four");
    d.socket.destroy();
  } finally {
    await net.stop();
    echo.close();
  }
});
