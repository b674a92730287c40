// With a display the stand-in shows the movie in a window of its own, as the projector does, and
// closing that window is a normal end (status 0) — the launcher reads that as the game's end.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { after, test } from "node:test";

const projector = process.env.LORN_PROJECTOR;
const cleanups = [];
after(() => cleanups.reverse().forEach((cleanup) => cleanup()));

function startXvfb() {
  // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-noreset", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  cleanups.push(() => xvfb.kill());
  return new Promise((done, fail) => {
    xvfb.on("error", (error) => fail(new Error(`Xvfb cannot start (run tools/install-deps): ${error.message}`)));
    xvfb.stdio[3].setEncoding("utf8").on("data", (text) => done(`:${text.trim()}`));
    xvfb.on("exit", (code) => fail(new Error(`Xvfb exited with ${code}`)));
  });
}

test("closing the player's window ends the stand-in with status 0", async () => {
  assert.ok(projector, "LORN_PROJECTOR is not set; run the test through ctest");
  const display = await startXvfb();
  const movie = readFileSync(process.env.LORN_BOOT_SWF);
  const server = createServer((request, response) =>
    request.url.startsWith("/boot.swf") ? response.writeHead(200, { "Content-Type": "application/x-shockwave-flash" }).end(movie) : response.writeHead(404).end(),
  );
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  cleanups.push(() => server.close());

  const env = { ...process.env, DISPLAY: display };
  delete env.LORN_PROJECTOR_HEADED;
  const child = spawn(process.execPath, [projector, `http://127.0.0.1:${server.address().port}/boot.swf`], { env, stdio: ["ignore", "ignore", "pipe"] });
  cleanups.push(() => child.kill("SIGKILL"));
  const exited = new Promise((done) => child.on("exit", (code, signal) => done(signal ?? code)));
  let stderr = "";
  await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`the player did not start:\n${stderr}`)), 90000);
    child.stderr.setEncoding("utf8").on("data", (text) => {
      stderr += text;
      if (stderr.includes("projector: started")) done(clearTimeout(timer));
    });
  });

  const xdotool = (...args) => execFileSync("xdotool", args, { env, encoding: "utf8", timeout: 30000 }).trim();
  const window = xdotool("search", "--sync", "--name", "Flash Player").split("\n")[0];
  assert.ok(window, "a window named after the player page");
  // GTK and Chromium ignore keys sent to an unfocused window: focus it first.
  xdotool("windowfocus", "--sync", window);
  xdotool("key", "ctrl+w");
  const status = await Promise.race([exited, new Promise((done) => setTimeout(() => done("still running"), 20000))]);
  assert.equal(status, 0, stderr);
});
