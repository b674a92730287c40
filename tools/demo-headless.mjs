#!/usr/bin/env node
// The demo without a display: one whole round of the launcher on a private virtual display, driven
// the way a person would drive it, with screenshots of every step.
//
//   node tools/demo-headless.mjs BUILD_DIR OUT_DIR      (inside tools/game-server/run; see tools/demo-run)
//
// Xvfb (with a 75 Hz mode) and openbox make the display; `launcher` runs in panel mode with a fresh home folder, so the
// update run downloads the demo pack. The page address is read from the window host's command line
// and the panel's phases from its own "state" document. Play is pressed with the pointer, through
// xdotool, on the button of the "Lorn Merva" window, at the place where the page lays the button out
// at that window's size; the press counts only when the panel leaves "ready" for "starting". The game
// runs in the projector stand-in beside `launcher`, headed on the virtual display; the projector
// window is then closed as a user closes it, the panel must come back to "ready", and closing the
// launcher window must end `launcher` with status 0.
//
// OUT_DIR receives: launcher-ready.png, launcher-running.png and launcher-after-game.png (the
// launcher window, 980 × 610), screen-game.png (the whole screen while the game runs, 1280 × 800),
// projector/shot-1.png (the player's own screenshot, 1024 × 768), game-trace.log (the movies'
// traces), the logs of every process started, and demo.json (what was observed).
// Exit status 0 when every step was seen to happen, else 1 with the reason on standard error.
import { execFile, spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..");
const require = createRequire(join(root, "package.json"));

const LIMIT_SECONDS = Number(process.env.LORN_DEMO_LIMIT || 180);
const SCREEN = { width: 1280, height: 800 };
const CHROMIUM = process.env.LORN_CHROMIUM || "/usr/bin/chromium";
const TOOLS = ["Xvfb", "xrandr", "openbox", "xdotool", "wmctrl", "xprop", "xwininfo", "import"];

const say = (line) => process.stderr.write(`demo: ${line}\n`);
class DemoError extends Error {}
const fail = (message) => {
  throw new DemoError(message);
};
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

if (process.argv.length !== 4) {
  say("usage: node tools/demo-headless.mjs BUILD_DIR OUT_DIR");
  process.exit(2);
}
const build = resolve(process.argv[2]);
// Which launcher of the build runs: tools/demo-run names the one built with the demo's release key.
const launcherName = process.env.LORN_DEMO_LAUNCHER || "launcher";
const out = resolve(process.argv[3]);
mkdirSync(out, { recursive: true });

let step = "starting";
const started = []; // every process this run started, newest last, stopped in reverse order
const observed = { phases: [], screenshots: {}, steps: [] };
const scratch = mkdtempSync(join(tmpdir(), "lorn-demo-"));

function onPath(tool) {
  return (process.env.PATH || "").split(delimiter).some((dir) => dir && existsSync(join(dir, tool)));
}

function run(file, args, env, timeout = 30000) {
  return new Promise((done, reject) => {
    execFile(file, args, { env, timeout, maxBuffer: 16 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new DemoError(`${file} ${args.join(" ")}: ${stderr.trim() || error.message}`));
      else done(stdout);
    });
  });
}

function startProcess(name, file, args, env, extra = {}) {
  const log = openSync(join(out, `${name}.log`), "w");
  const child = spawn(file, args, { env, stdio: ["ignore", log, log, ...(extra.stdio || [])] });
  closeSync(log);
  const entry = { name, child, exited: null };
  entry.done = new Promise((done) => {
    child.on("exit", (code, signal) => {
      entry.exited = { code, signal };
      done(entry.exited);
    });
    child.on("error", (error) => {
      entry.exited = { code: null, signal: null, error };
      done(entry.exited);
    });
  });
  started.push(entry);
  return entry;
}

// Set once `launcher` runs: every wait stops at once when it ends before the demo closes it.
let launcherEntry = null;
let launcherMayEnd = false;

async function waitFor(what, timeoutMs, probe, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (launcherEntry?.exited && !launcherMayEnd) {
      const { code, signal } = launcherEntry.exited;
      fail(`launcher ended by itself (${signal ? `signal ${signal}` : `status ${code}`})`);
    }
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) fail(`timed out after ${timeoutMs / 1000} s waiting for ${typeof what === "function" ? what() : what}`);
    await sleep(everyMs);
  }
}

// --- processes, as /proc shows them ------------------------------------------------------------

function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { pid, name, state: fields[0], ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

function childrenOf(ppid) {
  return readdirSync("/proc")
    .filter((entry) => /^\d+$/.test(entry))
    .map((entry) => procStat(Number(entry)))
    .filter((stat) => stat && stat.ppid === ppid && stat.state !== "Z");
}

function argvOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").slice(0, -1);
  } catch {
    return null;
  }
}

// A process counts as gone once it has exited, even while its parent has not reaped it yet.
function gone(pid) {
  const stat = procStat(pid);
  return !stat || stat.state === "Z";
}

// --- the panel's own state document --------------------------------------------------------------

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function fetchState(pageAddress) {
  return new Promise((done, reject) => {
    const request = http.get(`${pageAddress}state`, { agent, timeout: 5000 }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => {
        if (response.statusCode !== 200) return reject(new DemoError(`state answered ${response.statusCode}`));
        try {
          done(JSON.parse(Buffer.concat(chunks).toString("utf8")));
        } catch (error) {
          reject(new DemoError(`state is not JSON: ${error.message}`));
        }
      });
      response.on("error", (error) => reject(new DemoError(`the panel's state: ${error.message}`)));
    });
    request.on("timeout", () => request.destroy(new DemoError("state did not answer within 5 s")));
    request.on("error", (error) => reject(error instanceof DemoError ? error : new DemoError(`the panel's state: ${error.message}`)));
  });
}

let lastStatus = null;
function note(status) {
  const previous = lastStatus;
  lastStatus = status;
  if (!previous || previous.phase !== status.phase || previous.connection !== status.connection) {
    const at = ((Date.now() - t0) / 1000).toFixed(2);
    if (observed.phases.at(-1) !== status.phase) observed.phases.push(status.phase);
    say(`${at} s: phase ${status.phase}, server ${status.connection}${status.error ? ` (${status.error})` : ""}`);
  }
  return status;
}

// --- the display ------------------------------------------------------------------------------

async function startDisplay(env) {
  // -displayfd lets Xvfb pick a free display number itself.
  const xvfb = startProcess("xvfb", "Xvfb",
    ["-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`],
    env, { stdio: ["pipe"] });
  const number = await new Promise((done, reject) => {
    let text = "";
    xvfb.child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) done(text.trim());
    });
    xvfb.done.then(() => reject(new DemoError("Xvfb ended before it reported a display (see xvfb.log)")));
  });
  const display = `:${number}`;
  const displayEnv = { ...env, DISPLAY: display };
  // Xvfb's screen reports no refresh rate; a 75 Hz mode of the same size gives the launcher's
  // display tracking a real one to measure and hand to the game (74.9 Hz, read as 75).
  const mode = "1280x800_75";
  try {
    await run("xrandr", ["--newmode", mode, "106.50", "1280", "1360", "1488", "1696", "800", "803", "809", "838", "-hsync", "+vsync"], displayEnv);
    await run("xrandr", ["--addmode", "screen", mode], displayEnv);
    await run("xrandr", ["--output", "screen", "--mode", mode], displayEnv);
    SCREEN.rate = "75 Hz";
  } catch (error) {
    say(`the virtual display keeps no refresh rate (the launcher then assumes 60 Hz): ${error.message}`);
    SCREEN.rate = "no refresh rate";
  }
  // A window manager answers the close requests that wmctrl sends, as a window's close button does.
  startProcess("openbox", "openbox", ["--sm-disable"], displayEnv);
  await waitFor("openbox to manage the display", 15000, async () =>
    (await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], displayEnv).catch(() => "")).includes("window id"));
  return displayEnv;
}

async function windowsOf(env, args) {
  const text = await run("xdotool", ["search", "--onlyvisible", ...args], env).catch(() => "");
  return text.split("\n").filter(Boolean).map(Number);
}

// Geometry of a window relative to the screen, and its size.
async function geometry(env, id) {
  const text = await run("xwininfo", ["-id", String(id)], env);
  const field = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)?.[1]);
  return { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"), height: field("Height") };
}

async function screenshot(env, target, name) {
  const file = join(out, name);
  await run("import", ["-window", String(target), file], env);
  observed.screenshots[name] = file;
  say(`screenshot ${file}`);
  return file;
}

// A PNG is complete once its last chunk, IEND, is in the file.
function completePng(file) {
  try {
    const bytes = readFileSync(file);
    return bytes.length > 57 && bytes.subarray(bytes.length - 8, bytes.length - 4).toString("latin1") === "IEND";
  } catch {
    return false;
  }
}

// --- where the page puts the Play button ------------------------------------------------------

// The page lays itself out from the size of its view, so Chromium showing the same page at the web
// view's size puts the button where the window host's web view puts it.
async function playButtonBox(pageAddress, view) {
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch (error) {
    fail(`playwright-core is missing (run tools/install-deps): ${error.message}`);
  }
  if (!existsSync(CHROMIUM)) fail(`Chromium is missing at ${CHROMIUM} (run tools/install-deps)`);
  const profile = mkdtempSync(join(scratch, "layout-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: view.width, height: view.height },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    // The layout is all this page is for; it must not count as a window that shows the panel.
    await page.route("**/window-events", (route) => route.abort());
    await page.goto(pageAddress);
    const button = page.locator("button.play");
    await button.waitFor({ state: "visible", timeout: 20000 });
    await page.waitForFunction(() => !document.querySelector("button.play").disabled, null, { timeout: 20000 });
    const box = await button.boundingBox();
    const label = (await button.textContent()).trim();
    if (!box || box.width < 4 || box.height < 4) fail("the page shows no Play button");
    return { ...box, label };
  } finally {
    await context.close().catch(() => {});
  }
}

// --- the round ----------------------------------------------------------------------------------

const t0 = Date.now();

async function demo() {
  for (const tool of TOOLS) if (!onPath(tool)) fail(`${tool} is missing (run tools/install-deps)`);
  for (const file of [launcherName, "lorn-merva", "flashplayerdebugger"]) {
    if (!existsSync(join(build, file))) fail(`${join(build, file)} is missing: build the targets ${launcherName}, lorn-merva and game_www first`);
  }
  const home = join(scratch, "home");
  mkdirSync(home);
  const base = { ...process.env, HOME: home };
  for (const name of ["WAYLAND_DISPLAY", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"]) delete base[name];

  step = "starting the virtual display";
  const env = await startDisplay(base);
  say(`virtual display ${env.DISPLAY} (${SCREEN.width} × ${SCREEN.height}, ${SCREEN.rate}) with openbox`);

  step = "starting the launcher";
  const shotsDir = join(out, "projector");
  const traceFile = join(out, "game-trace.log");
  const launcherEnv = { ...env, LORN_PROJECTOR_SCREENSHOTS: shotsDir, LORN_PROJECTOR_TRACE: traceFile };
  const launcher = startProcess("launcher", join(build, launcherName), [], launcherEnv);
  observed.launcherPid = launcher.child.pid;
  launcherEntry = launcher;

  step = "waiting for the window host";
  const host = await waitFor("the window host lorn-merva", 15000, () =>
    childrenOf(launcher.child.pid).find((p) => p.name === "lorn-merva"));
  const argv = await waitFor("the window host's command line", 5000, () => argvOf(host.pid));
  const pageAddress = argv[1] || "";
  if (argv.length !== 2 || !/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{48}\/$/.test(pageAddress)) {
    fail(`the window host's command line is not one page address: ${JSON.stringify(argv.slice(1))}`);
  }
  say(`page ${pageAddress.replace(/[0-9a-f]{48}/, (s) => `${s.slice(0, 6)}…`)}`);

  step = 'waiting for the update run to reach "ready" with the server online';
  await waitFor(() => `"ready" and "online" (last: ${JSON.stringify(lastStatus)})`, 90000, async () => {
    const status = note(await fetchState(pageAddress));
    if (status.phase === "failed") fail(`the update run failed: ${status.error}`);
    return status.phase === "ready" && status.connection === "online";
  }, 100);
  if (lastStatus.done > 0) say(`the update run fetched the resource pack (${lastStatus.done} of ${lastStatus.total} bytes)`);

  step = "waiting for the launcher window";
  const [windowId] = await waitFor('the "Lorn Merva" window', 20000, () =>
    windowsOf(env, ["--pid", String(host.pid), "--name", "^Lorn Merva$"]).then((ids) => ids.length && ids));

  step = "finding the Play button";
  const win = await geometry(env, windowId);
  // The web view fills the window below the menu bar: its own X window when the toolkit gave it
  // one, otherwise the window's width and everything under the bar.
  const view = await webViewGeometry(env, windowId, win);
  const box = await playButtonBox(pageAddress, view);
  const click = { x: Math.round(view.x - win.x + box.x + box.width / 2), y: Math.round(view.y - win.y + box.y + box.height / 2) };
  say(`window ${win.width} × ${win.height}, web view ${view.width} × ${view.height} at +${view.x - win.x}+${view.y - win.y}; ` +
    `"${box.label}" button ${Math.round(box.width)} × ${Math.round(box.height)}, press at +${click.x}+${click.y}`);
  observed.window = win;
  observed.view = view;
  observed.button = box;
  // The page polls its state every 1.2 s; by then the window shows the enabled button.
  await sleep(1500);
  await screenshot(env, windowId, "launcher-ready.png");

  step = "pressing Play";
  await pressPlay(env, windowId, click, pageAddress);

  step = "waiting for the projector";
  const projector = await waitFor("the projector process", 15000, () =>
    childrenOf(launcher.child.pid).find((p) => (argvOf(p.pid) || []).some((a) => a.endsWith("flashplayerdebugger.mjs"))));
  const bootAddress = argvOf(projector.pid).at(-1);
  observed.bootAddress = bootAddress;
  say(`projector ${projector.pid} on ${bootAddress}`);
  const [gameWindow] = await waitFor("the game window", 60000, async () => {
    if (gone(projector.pid)) fail("the projector ended before its window showed");
    const byPid = await windowsOf(env, ["--pid", String(projector.pid)]);
    const ids = byPid.length ? byPid : await windowsOf(env, ["--name", "^Flash Player"]);
    return ids.length && ids;
  }, 250);

  step = "waiting for the game movie";
  await waitForGame(traceFile, projector.pid);
  // The launcher window, raised over the game for a moment, shows the running game's state (its
  // page polls every 1.2 s); then the game window goes back on top for the screen's picture.
  await run("xdotool", ["windowactivate", "--sync", String(windowId)], env);
  await sleep(1500);
  await screenshot(env, windowId, "launcher-running.png");
  await run("xdotool", ["windowactivate", "--sync", String(gameWindow)], env).catch((error) => say(`could not raise the game window: ${error.message}`));
  await sleep(1500);
  await screenshot(env, "root", "screen-game.png");
  process.kill(projector.pid, "SIGUSR1");
  const playerShot = join(shotsDir, "shot-1.png");
  await waitFor("the projector's screenshot", 40000, () => completePng(playerShot), 250);
  observed.screenshots["projector/shot-1.png"] = playerShot;
  say(`screenshot ${playerShot}`);
  if (lastStatus.phase !== "running") {
    note(await fetchState(pageAddress));
    if (lastStatus.phase !== "running") fail(`the panel shows "${lastStatus.phase}" while the game runs`);
  }

  step = "closing the game window";
  await run("wmctrl", ["-i", "-c", `0x${gameWindow.toString(16)}`], env);
  await waitFor("the projector to exit", 30000, () => gone(projector.pid), 100);
  await waitFor(() => `the panel to return to "ready" (last: ${JSON.stringify(lastStatus)})`, 20000, async () => {
    const status = note(await fetchState(pageAddress));
    if (status.phase === "launchError" || status.phase === "portsBusy") fail(`the game ended with ${status.phase}: ${status.error}`);
    return status.phase === "ready";
  }, 100);
  await sleep(1500);
  await screenshot(env, windowId, "launcher-after-game.png");

  step = "closing the launcher window";
  launcherMayEnd = true;
  await run("wmctrl", ["-i", "-c", `0x${windowId.toString(16)}`], env);
  const exit = await Promise.race([launcher.done, sleep(30000).then(() => null)]);
  if (!exit) fail("launcher did not end within 30 s after its window was closed");
  if (exit.code !== 0) fail(`launcher ended with ${exit.code ?? exit.signal} after its window was closed; see launcher.log`);
  say("launcher ended with status 0");
}

async function webViewGeometry(env, windowId, win) {
  const tree = await run("xwininfo", ["-tree", "-id", String(windowId)], env);
  // Children are listed as: 0x... (name): ("class" "Class")  WxH+X+Y  +AbsX+AbsY
  const children = [...tree.matchAll(/^\s+0x[0-9a-f]+ .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$/gm)]
    .map((m) => ({ width: +m[1], height: +m[2], x: +m[3], y: +m[4] }))
    .filter((c) => c.width === win.width && c.height > win.height / 2 && c.height < win.height);
  if (children.length) return children.sort((a, b) => b.height - a.height)[0];
  const bar = await menuBarHeight(env, windowId, win);
  return { x: win.x, y: win.y + bar, width: win.width, height: win.height - bar };
}

// Without a child window for the web view, the bar's height is where the window's light menu bar
// ends and the page's dark background begins, down the window's left edge. Until the web view has
// painted the page there is no such place, so this also waits for the first paint.
async function menuBarHeight(env, windowId, win) {
  return waitFor("the window to show the page under its menu bar", 20000, async () => {
    const text = await run("import", ["-window", String(windowId), "-crop", `1x${Math.min(win.height, 120)}+2+0`, "txt:-"], env);
    const depth = Number(/enumeration: \d+,\d+,(\d+),/.exec(text)?.[1] || 255);
    const rows = [...text.matchAll(/^0,(\d+): \((\d+),(\d+),(\d+)/gm)]
      .map((m) => ({ y: +m[1], light: ((+m[2] + +m[3] + +m[4]) * 255) / depth / 3 }));
    // The bar is light from the top down; the page below it is dark.
    if (!rows.length || rows[0].light < 160) return null;
    const first = rows.find((r) => r.light < 60);
    return first && first.y > 4 && first.y <= 80 ? first.y : null;
  }, 250);
}

// One press is what a person does; a press that lands before the page has enabled the button does
// nothing, so it is repeated a few times before the demo gives up. Every press is watched closely,
// because "starting" lasts only as long as the ports, the tunnel check and the projector's start.
async function pressPlay(env, windowId, click, pageAddress) {
  for (let attempt = 1; attempt <= 3; attempt++) {
    // Watched from before the press until 6 s after it, however long the press itself takes.
    let until = Infinity;
    const watch = (async () => {
      while (Date.now() < until) {
        const status = note(await fetchState(pageAddress));
        if (status.phase !== "ready") return status;
      }
      return null;
    })();
    watch.catch(() => {}); // its failure is taken below, once the press is done
    try {
      await run("xdotool", ["windowactivate", "--sync", String(windowId)], env).catch(() => {});
      await run("xdotool", ["mousemove", "--window", String(windowId), "--sync", String(click.x), String(click.y), "click", "1"], env);
    } finally {
      until = Date.now() + 6000;
    }
    observed.steps.push(`press ${attempt} at +${click.x}+${click.y}`);
    const left = await watch;
    if (left) {
      // From here only the next phase matters; keep looking closely until the projector runs.
      while (lastStatus.phase === "starting") note(await fetchState(pageAddress));
      if (lastStatus.phase !== "running") fail(`Play led to "${lastStatus.phase}": ${lastStatus.error || "no error text"}`);
      say(`Play pressed (press ${attempt})`);
      return;
    }
    say(`press ${attempt} changed nothing; trying again`);
    await sleep(1500);
  }
  fail('three presses on the Play button did not move the panel from "ready"');
}

// The game counts as running once the boot movie has fetched the game movie through the tunnel
// (the game server's log shows it) and the game has traced its start and its two pictures: one
// from the local resource pack, one that only the asset origin has, through the launcher's proxy.
async function waitForGame(traceFile, projectorPid) {
  const access = process.env.LORN_GAME_LOGS ? join(process.env.LORN_GAME_LOGS, "access.log") : "";
  if (!access) fail("LORN_GAME_LOGS is not set: run this inside tools/game-server/run");
  const alive = () => gone(projectorPid) && fail("the projector ended while the game was loading");
  await waitFor("the game server to hand out play.swf/lang=ru", 60000, () => {
    alive();
    const log = existsSync(access) ? readFileSync(access, "utf8") : "";
    return /"GET \/play\.swf\/lang=ru HTTP\/[\d.]+" 200 /.test(log);
  }, 250);
  say("the boot movie fetched the game movie (play.swf/lang=ru) through the tunnel");
  const lines = () => (existsSync(traceFile) ? readFileSync(traceFile, "utf8").split("\n") : []);
  const started = await waitFor("the game's trace \"demo game: started\"", 60000, () => {
    alive();
    return lines().find((line) => line.startsWith("demo game: started"));
  }, 250);
  say(`trace: ${started}`);
  const assets = await waitFor("the game's traces of its two pictures", 30000, () => {
    alive();
    const found = lines().filter((line) => line.startsWith("demo game: asset "));
    return found.length >= 2 && found;
  }, 250);
  for (const line of assets) say(`trace: ${line}`);
  const broken = assets.filter((line) => / failed( |$)/.test(line));
  if (broken.length) fail(`the game could not load its pictures: ${broken.join("; ")}`);
  observed.trace = lines().filter(Boolean);
}

async function stopAll() {
  for (const entry of started.slice().reverse()) {
    if (entry.exited) continue;
    entry.child.kill("SIGTERM");
    if (!(await Promise.race([entry.done, sleep(5000).then(() => null)]))) {
      entry.child.kill("SIGKILL");
      await entry.done;
    }
  }
}

// One way out for success, failure and the time limit: every process this run started is
// stopped, its scratch folder removed, and what was observed written down.
let finishing = false;
async function finish(status) {
  if (finishing) return;
  finishing = true;
  agent.destroy();
  await stopAll();
  writeFileSync(join(out, "demo.json"), `${JSON.stringify(observed, null, 2)}\n`);
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  say(`screenshots in ${out}`);
  process.exit(status);
}

function failed(message) {
  observed.result = `failed while ${step}: ${message}`;
  say(`FAILED while ${step}: ${message}`);
  // What the launcher said is usually the reason.
  const log = existsSync(join(out, "launcher.log")) ? readFileSync(join(out, "launcher.log"), "utf8").trimEnd() : "";
  if (log) say(`launcher.log ends with:\n${log.split("\n").slice(-15).join("\n")}`);
}

say(`screenshots in ${out}`);
const limit = setTimeout(() => {
  failed(`gave up after ${LIMIT_SECONDS} s`);
  finish(1);
}, LIMIT_SECONDS * 1000);
try {
  await demo();
  clearTimeout(limit);
  observed.result = "ok";
  say(`done in ${((Date.now() - t0) / 1000).toFixed(1)} s: phases ${observed.phases.join(" → ")}`);
  await finish(0);
} catch (error) {
  clearTimeout(limit);
  // A fault of this script shows where it is; anything else (a tool, Playwright) by its message.
  const own = error instanceof TypeError || error instanceof ReferenceError || error instanceof RangeError;
  failed(own ? error.stack : error.message);
  await finish(1);
}
