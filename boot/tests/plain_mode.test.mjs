// Wherever the launcher does not serve the movie (another host, a deeper folder, no
// nativeDisplay=1), it runs in plain mode: no full screen, no rate events or poll, no frame-rate
// check, and the game from the movie's own folder.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { GAME_PORT, sleep, startProjector, startServers } from "./harness.mjs";

let servers;
before(async () => (servers = await startServers()));
after(async () => servers?.close());

const GAME_LINE = /^game url=(\S+) rate=(\S+) display=(\S+) query=(\S*)$/;

test("plain mode: own folder, no full screen, no rate, no check", async () => {
  const port = servers.bootPort;
  const cases = [
    { name: "localhost", url: servers.bootURL("?nativeDisplay=1&hz=144", { host: "localhost" }), game: `http://localhost:${port}/play.swf/lang=ru` },
    { name: "deeper-path", url: servers.bootURL("?nativeDisplay=1&hz=144", { path: "/deep/boot.swf" }), game: `http://127.0.0.1:${port}/deep/play.swf/lang=ru` },
    { name: "no-native-display", url: servers.bootURL("?hz=144"), game: `http://127.0.0.1:${port}/play.swf/lang=ru` },
    { name: "fps-check-plain", url: servers.bootURL("?nativeDisplay=0&hz=144&fpsCheck=1"), game: `http://127.0.0.1:${port}/play.swf/lang=ru` },
  ];
  for (let i = 0; i < cases.length; i += 2) {
    await Promise.all(
      cases.slice(i, i + 2).map(async ({ name, url, game }) => {
        const run = startProjector(url, { name: `plain-${name}` });
        try {
          const { match, at } = await run.waitFor(GAME_LINE, 60000);
          assert.equal(match[1], game, name);
          assert.equal(match[2], "60", `${name}: hz is not applied`);
          assert.equal(match[3], "normal", `${name}: no full screen`);
          assert.equal(match[4], "unanswered", `${name}: no rate events on the stage`);
          assert.ok(!run.lines.some((l) => l.text.startsWith("overlay ")), `${name}: no frame-rate check overlay`);
          // Past the first tick a rate poll would have made.
          await sleep(Math.max(0, at + 6500 - Date.now()));
          const rates = run.lines.filter((l) => l.text.startsWith("rate ")).map((l) => l.text);
          assert.deepEqual(rates, ["rate 60"], `${name}: the stage keeps the movie's own rate`);
        } finally {
          assert.equal(await run.quit(), 0);
        }
      }),
    );
  }
  assert.equal(servers.requestsTo("/rate").length, 0, "no rate poll in plain mode");
  assert.equal(servers.requestsTo("/play.swf/lang=ru", GAME_PORT).length, 0, "never from the tunnel port");
});
