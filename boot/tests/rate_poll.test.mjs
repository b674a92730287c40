// Launcher mode keeps the stage at the rate the launcher reports at "/rate": polled every 5 s,
// applied only when valid and changed, with at most one request in flight.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { sleep, startProjector, startServers } from "./harness.mjs";

let servers;
before(async () => (servers = await startServers()));
after(async () => servers?.close());

const rateRequests = () => servers.requestsTo("/rate");

// Waits for the next rate request that arrives after the ones seen so far (and, unless the server
// holds it, for its answer).
async function nextPoll({ answered = true, timeoutMs = 12000 } = {}) {
  const seen = rateRequests().length;
  const started = Date.now();
  while (rateRequests().length === seen || (answered && !rateRequests()[seen].answered)) {
    if (Date.now() - started > timeoutMs) throw new Error(`no rate request within ${timeoutMs} ms`);
    await sleep(50);
  }
  return rateRequests()[seen];
}

test("the stage follows /rate; unchanged, invalid or fractional answers change nothing", async () => {
  servers.state.rate = "120";
  const run = startProjector(servers.bootURL("?nativeDisplay=1"), { name: "rate-poll" });
  try {
    const game = await run.waitFor(/^game url=\S+ rate=(\S+) display=\S+ query=(\S*)$/, 60000);
    assert.equal(game.match[1], "60");
    assert.equal(game.match[2], "60", "the query answers 60 before any rate was applied");

    // The poll starts with the movie: the first request comes one period after the movie itself.
    for (const started = Date.now(); !rateRequests()[0]?.answered; await sleep(50))
      assert.ok(Date.now() - started < 15000, "no rate request");
    const first = rateRequests()[0];
    const boot = servers.requestsTo("/boot.swf")[0];
    const sinceBoot = first.at - boot.at;
    assert.ok(sinceBoot > 4000 && sinceBoot < 12000, `first poll ${sinceBoot} ms after the movie was served`);
    const followed = await run.waitFor(/^rate 120$/, 5000);
    assert.ok(followed.at - first.answered < 3000, "applied as soon as the answer arrived");
    servers.state.commands.push("report");
    await run.waitFor(/^report rate=120 display=\S+ query=120$/, 5000);

    // The game sets its own rate; the launcher keeps answering 120, which is no change.
    servers.state.commands.push("set 30");
    await run.waitFor(/^set 30$/, 5000);
    const second = await nextPoll();
    assert.ok(second.at - first.at > 4000 && second.at - first.at < 9000, `poll period ${second.at - first.at} ms`);
    for (const answer of ["120", "1001", "abc", "9", "120.5", ""]) {
      servers.state.rate = answer;
      const poll = await nextPoll();
      assert.equal(poll.body, answer);
      await sleep(700);
      servers.state.commands.push("report");
      const report = await run.waitFor(/^report rate=(\S+) display=\S+ query=(\S*)$/, 5000, run.lines.length);
      assert.deepEqual([report.match[1], report.match[2]], ["30", "120"], `after the answer "${answer}"`);
    }
    // Both bounds are valid rates.
    for (const answer of ["1000", "10"]) {
      servers.state.rate = answer;
      const poll = await nextPoll();
      const applied = await run.waitFor(new RegExp(`^rate ${answer}$`), 5000, run.lines.length - 1);
      assert.ok(applied.at - poll.answered < 3000, `${answer} applied`);
    }

    // While the launcher has not answered, further ticks send nothing.
    servers.state.holdRate = true;
    const held = await nextPoll({ answered: false });
    await sleep(11500);
    assert.equal(rateRequests().at(-1), held, "no second request while one is outstanding");
    servers.state.rate = "75";
    servers.releaseRate();
    await run.waitFor(/^rate 75$/, 5000, run.lines.length - 1);
    const resumed = await nextPoll();
    assert.ok(resumed.at - held.answered < 10000, "polling resumes once the request has ended");
  } finally {
    assert.equal(await run.quit(), 0);
  }
});
