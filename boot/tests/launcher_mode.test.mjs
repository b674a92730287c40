// The boot movie served the way the launcher serves it: launcher mode, display rate from "hz",
// the two stage events, the game from the tunnel port, and the message when the game cannot load.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { GAME_PORT, countPixels, isWhite, readPng, startProjector, startServers } from "./harness.mjs";

const GAME_LINE = /^game url=(\S+) rate=(\S+) display=(\S+) query=(\S*)$/;
let servers;
before(async () => (servers = await startServers()));
after(async () => servers?.close());

test("hz=144: full screen, stage at 144, game from the tunnel port, rate events answered", async () => {
  const run = startProjector(servers.bootURL("?nativeDisplay=1&hz=144"), { name: "launcher-144" });
  try {
    const { match } = await run.waitFor(GAME_LINE, 60000);
    const [, url, rate, display, query] = match;
    assert.equal(url, `http://127.0.0.1:${GAME_PORT}/play.swf/lang=ru`);
    assert.equal(rate, "144");
    assert.equal(display, "fullScreenInteractive");
    assert.equal(query, "144", "the query event carries the target rate once dispatch returns");
    assert.equal(servers.requestsTo("/play.swf/lang=ru", servers.bootPort).length, 0, "never from the boot port");

    // The game changes the rate itself, then asks for a restore: the restore waits until the
    // dispatching code has returned, so the game still sees its own rate right after dispatch.
    servers.state.commands.push("set 30", "restore");
    await run.waitFor(/^set 30$/, 10000);
    const sync = await run.waitFor(/^restore sync rate=(\S+)$/, 10000);
    assert.equal(sync.match[1], "30");
    const later = await run.waitFor(/^restore later rate=(\S+)$/, 10000);
    assert.equal(later.match[1], "144");
  } finally {
    assert.equal(await run.quit(), 0, "the projector ends normally when told to quit");
  }
});

// Rates outside 10..1000 or not whole leave the movie's own 60 (the bounds themselves go through
// the same check and are covered by the rate poll's test, which needs no player per value).
const cases = [
  { query: "?nativeDisplay=1&hz=5", rate: "60" },
  { query: "?nativeDisplay=1&hz=59.94", rate: "60" },
  { query: "?nativeDisplay=1&hz=1001", rate: "60" },
  { query: "?nativeDisplay=1", rate: "60" },
];
test("hz out of range, fractional or missing keeps 60", async () => {
  // Two players at a time: the machine has two cores.
  for (let i = 0; i < cases.length; i += 2) {
    await Promise.all(
      cases.slice(i, i + 2).map(async ({ query, rate }, n) => {
        const run = startProjector(servers.bootURL(query), { name: `launcher-hz-${i + n}` });
        try {
          const { match } = await run.waitFor(GAME_LINE, 60000);
          assert.equal(match[2], rate, query);
          assert.equal(match[4], rate, `${query}: the query answers the target rate`);
          assert.equal(match[3], "fullScreenInteractive", query);
        } finally {
          assert.equal(await run.quit(), 0);
        }
      }),
    );
  }
});

test("a game that cannot be loaded: the white message, and the movie stays open", async () => {
  servers.state.gameStatus = 404;
  const run = startProjector(servers.bootURL("?nativeDisplay=1&hz=60"), { name: "launcher-no-game" });
  try {
    const started = Date.now();
    while (!servers.requestsTo("/play.swf/lang=ru", GAME_PORT).some((r) => r.at >= started)) {
      assert.ok(Date.now() - started < 60000, "the game was never requested");
      await new Promise((done) => setTimeout(done, 100));
    }
    await new Promise((done) => setTimeout(done, 1500));
    const png = readPng(await run.screenshot("game-unavailable.png"));
    // The message runs along the top-left corner; nothing else on the stage is white.
    const inMessage = countPixels(png, { x0: 0, y0: 0, x1: 900, y1: 24 }, isWhite);
    const elsewhere = countPixels(png, { x0: 0, y0: 40, x1: png.width, y1: png.height }, isWhite);
    assert.ok(inMessage > 200, `white text at the top left (${inMessage} pixels)`);
    assert.equal(elsewhere, 0);
    assert.equal(run.lines.length, 0, "no game ran");
  } finally {
    servers.state.gameStatus = 200;
    assert.equal(await run.quit(), 0);
  }
});
