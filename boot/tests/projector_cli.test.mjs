// The stand-in's command line is the projector's: exactly one argument, the movie's address.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";

const projector = process.env.LORN_PROJECTOR;

test("anything but one argument is refused with status 2 before a browser starts", () => {
  assert.ok(projector, "LORN_PROJECTOR is not set; run the test through ctest");
  for (const args of [[], ["http://127.0.0.1:1/boot.swf", "extra"]]) {
    const result = spawnSync(process.execPath, [projector, ...args], { encoding: "utf8", timeout: 20000 });
    assert.equal(result.status, 2, `arguments ${JSON.stringify(args)}`);
    assert.match(result.stderr, /usage: flashplayerdebugger <movie address>/);
  }
});
