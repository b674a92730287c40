// The frame-rate check of "--fps-check" runs: the overlay through the 2D test, the 3D test and the
// game, with the exact texts and spacing, under both a renderer that answers Stage3D requests
// (wgpu-webgl) and one that never does (canvas, which ends the 3D test with "нет ответа").
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { GAME_PORT, countPixels, isWhite, readPng, sleep, startProjector, startServers } from "./harness.mjs";

let servers;
before(async () => (servers = await startServers()));
after(async () => servers?.close());

const OVERLAY = /^overlay (\d+)\/(\d+) (.*)$/;
const WAITING_TEXT = /^2D: (\d+) FPS   Проверка пустой 3D-сцены…$/;
const gameText = (monitor, minimal, renderer) =>
  new RegExp(`^2D: (\\d+)   Пустая 3D: (${minimal})   Монитор: ${monitor} Гц   Лимит Flash: ${monitor}   Сейчас: (\\d+) FPS\\\\n${renderer}$`);
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

async function waitUntil(predicate, timeoutMs, what) {
  for (const started = Date.now(); !predicate(); await sleep(50))
    if (Date.now() - started > timeoutMs) throw new Error(`timed out waiting for ${what}`);
}

// Asks the game for the stage's texts until the overlay shows what `pattern` expects.
async function overlayMatching(run, pattern, timeoutMs = 8000) {
  const started = Date.now();
  let last = "";
  while (Date.now() - started < timeoutMs) {
    const from = run.lines.length;
    servers.state.commands.push("overlay");
    const { match } = await run.waitFor(OVERLAY, 5000, from);
    last = match[3];
    const text = match[3].match(pattern);
    if (text) return { index: Number(match[1]), children: Number(match[2]), text };
    await sleep(300);
  }
  throw new Error(`overlay never matched ${pattern}; last: ${last}`);
}

// The overlay box: its own dark background (0x141414, one step darker than the stage's 0x151515)
// with white text, at x 8, y 42.
function assertOverlayIn(file) {
  const png = readPng(file);
  const box = { x0: 8, y0: 42, x1: 700, y1: 100 };
  const background = countPixels(png, box, (rgb) => rgb === 0x141414);
  const text = countPixels(png, box, isWhite);
  assert.ok(background > 500 && text > 50, `overlay box in ${file}: ${background} background, ${text} text pixels`);
  assert.equal(countPixels(png, { x0: 0, y0: 0, x1: 8, y1: 42 }, (rgb) => rgb === 0x141414), 0, "nothing above or left of it");
}

async function runCheck({ renderer, hz, name }) {
  // The launcher's rate document reports the same display rate as the address.
  servers.state.rate = String(hz);
  const since = Date.now();
  const run = startProjector(servers.bootURL(`?nativeDisplay=1&hz=${hz}&fpsCheck=1`), { name, renderer });
  // This run's requests only: earlier tests used the same servers.
  const bootRequested = () => servers.requestsTo("/boot.swf").find((r) => r.at >= since);
  const gameRequested = () => servers.requestsTo("/play.swf/lang=ru", GAME_PORT).find((r) => r.at >= since);
  await waitUntil(() => bootRequested(), 60000, "the movie request");
  return { run, bootRequested, gameRequested };
}

test("wgpu-webgl: 2D and 3D rates, then the game text once a second", async () => {
  const { run, bootRequested, gameRequested } = await runCheck({ renderer: "wgpu-webgl", hz: 75, name: "fps-check-wgpu" });
  try {
    const game = await run.waitFor(/^game url=/, 60000);
    assert.ok(gameRequested().at - bootRequested().at >= 6000, "2D and 3D test (3 s each) run before the game loads");
    // The text the game finds on the stage when it starts: the 2D result, the 3D test under way.
    const first = await run.waitFor(OVERLAY, 2000, game.index);
    const waiting = first.match[3].match(WAITING_TEXT);
    assert.ok(waiting, `3D-test text: ${first.match[3]}`);

    const shown = await overlayMatching(run, gameText(75, "\\d+", "без активного Stage3D"));
    assert.equal(shown.text[1], waiting[1], "the same 2D result");
    assert.equal(shown.index, shown.children - 1, "the overlay is the topmost child of the stage");

    // The game covers the stage: at the next update the overlay is on top again.
    servers.state.commands.push("cover");
    const children = Number((await run.waitFor(/^covered (\d+)$/, 5000)).match[1]);
    let raised;
    for (const started = Date.now(); Date.now() - started < 8000; await sleep(300)) {
      raised = await overlayMatching(run, gameText(75, "\\d+", "без активного Stage3D"));
      if (raised.index === children - 1) break;
    }
    assert.deepEqual([raised.index, raised.children], [children - 1, children], "raised above the game's cover");

    // A game with an active Stage3D context: the second line names its driver and profile.
    servers.state.commands.push("stage3d");
    const context = await run.waitFor(/^stage3d (.+)$/, 20000);
    await overlayMatching(run, gameText(75, "\\d+", escape(context.match[1])));
    assertOverlayIn(await run.screenshot("fps-check-game.png"));
  } finally {
    assert.equal(await run.quit(), 0);
  }
});

test("canvas renderer: no Stage3D answer within 5 s gives \"нет ответа\"", async () => {
  const { run, bootRequested, gameRequested } = await runCheck({ renderer: "canvas", hz: 60, name: "fps-check-canvas" });
  try {
    const game = await run.waitFor(/^game url=/, 60000);
    assert.ok(gameRequested().at - bootRequested().at >= 8000, "3 s of 2D test, then 5 s without an answer");
    const first = await run.waitFor(OVERLAY, 2000, game.index);
    assert.match(first.match[3], WAITING_TEXT);
    await overlayMatching(run, gameText(60, "нет ответа", "без активного Stage3D"));
    assertOverlayIn(await run.screenshot("fps-check-no-answer.png"));
  } finally {
    assert.equal(await run.quit(), 0);
  }
});

// The first text is gone before any game could read it, so its screenshot is compared with the
// reference fixture's rendering of the expected text, pixel for pixel.
test("the 2D test's text, as the overlay must draw it", async (t) => {
  const expected = "Проверка 2D. Оставь окно игры активным.";
  let shot;
  // The 2D test lasts at least 3 s from the movie's start; a screenshot finished within 2.9 s of
  // the movie's request shows it. A machine too busy for that gets two more tries.
  for (let attempt = 1; attempt <= 3 && !shot; attempt++) {
    const { run, bootRequested, gameRequested } = await runCheck({ renderer: "canvas", hz: 60, name: `fps-check-2d-${attempt}` });
    try {
      // Not before the player page is up: a screenshot then waits for Ruffle itself to load.
      await waitUntil(() => run.startedAt, 60000, "the player");
      const file = await run.screenshot("fps-check-2d.png");
      t.diagnostic(`screenshot done ${run.lastScreenshotAt - bootRequested().at} ms after the movie request (started +${run.startedAt - bootRequested().at})`);
      if (run.lastScreenshotAt - bootRequested().at < 2900) shot = file;
      assert.equal(gameRequested(), undefined, "the game waits for the check");
    } finally {
      assert.equal(await run.quit(), 0);
    }
  }
  assert.ok(shot, "no screenshot within the 2D test in three runs");
  assertOverlayIn(shot);

  const url = servers.bootURL(`?text=${encodeURIComponent(expected)}`, { path: "/overlay_reference.swf" });
  const reference = startProjector(url, { name: "overlay-reference", renderer: "canvas" });
  let referenceShot;
  try {
    await waitUntil(() => servers.requestsTo("/overlay_reference.swf").length > 0, 60000, "the reference movie request");
    await sleep(2000);
    referenceShot = await reference.screenshot("overlay-reference.png");
  } finally {
    assert.equal(await reference.quit(), 0);
  }
  const [a, b] = [readPng(shot), readPng(referenceShot)];
  const region = { x0: 0, y0: 0, x1: 1024, y1: 120 };
  const differing = (() => {
    let n = 0;
    for (let y = region.y0; y < region.y1; y++) for (let x = region.x0; x < region.x1; x++) if (a.pixel(x, y) !== b.pixel(x, y)) n++;
    return n;
  })();
  assert.equal(differing, 0, `pixels differing from the reference rendering of "${expected}"`);
});
