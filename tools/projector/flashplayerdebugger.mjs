#!/usr/bin/env node
// Stand-in for the Flash Player projector on Linux: runs the movie at the one address it is given
// in Ruffle (a Flash Player emulator) inside Debian's Chromium, driven by playwright-core.
//
// Interface, as the launcher uses the projector: exactly one argument, the movie's address; runs
// until the movie's window is closed or it is told to quit (SIGTERM, SIGINT, SIGHUP); exit status
// 0 on such a normal end, 1 when the movie could not be started, 2 on a wrong command line.
//
// As the debugger projector keeps a trace log, every trace of the movie (and of movies it loads)
// goes to standard output, one line each, and with LORN_PROJECTOR_TRACE=<file> is also appended to
// that file: the launcher starts the projector with its standard streams not connected, so under
// the launcher the file is where the traces can be read.
//
// The launcher finds the game's window by the projector's process id (_NET_WM_PID), but the window
// belongs to Chromium, a descendant process. In a headed run the stand-in therefore marks each
// shown window of its Chromium with its own process id (xdotool finds them, xprop sets the
// property), as a projector that owns its window would appear.
//
// For tests and the demo it also:
// - with LORN_PROJECTOR_SCREENSHOTS=<folder>, writes a screenshot there on SIGUSR1 and at the end
//   and prints "projector: screenshot <path>" on standard error once the file is complete (or
//   "projector: screenshot failed: <why>");
// - LORN_PROJECTOR_RENDERER picks Ruffle's renderer (default wgpu-webgl, the one that answers
//   Stage3D requests; canvas and webgl never do);
// - it shows a real window when there is a display (DISPLAY set), as the projector does, and runs
//   headless otherwise; LORN_PROJECTOR_HEADED=1 or 0 forces either. Closing the window ends it.
import { createServer } from "node:http";
import { execFile } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, mkdirSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..", "..");
const require = createRequire(join(root, "package.json"));

function fail(status, message) {
  process.stderr.write(`projector: ${message}\n`);
  process.exit(status);
}

if (process.argv.length !== 3) fail(2, "usage: flashplayerdebugger <movie address>");
const movie = process.argv[2];

let chromium;
let rufflePath;
try {
  ({ chromium } = require("playwright-core"));
  rufflePath = dirname(require.resolve("@ruffle-rs/ruffle/ruffle.js"));
} catch (error) {
  fail(1, `playwright-core or @ruffle-rs/ruffle missing (run tools/install-deps): ${error.message}`);
}

const renderer = process.env.LORN_PROJECTOR_RENDERER || "wgpu-webgl";
const headed = process.env.LORN_PROJECTOR_HEADED ? process.env.LORN_PROJECTOR_HEADED === "1" : Boolean(process.env.DISPLAY);
const shotDir = process.env.LORN_PROJECTOR_SCREENSHOTS || "";
const verbose = process.env.LORN_PROJECTOR_VERBOSE === "1";
const chromiumPath = process.env.LORN_CHROMIUM || "/usr/bin/chromium";

// Appended to, never truncated: like a trace log, it outlives one run. A log that cannot be opened
// costs the log, not the game.
let traceFd = null;
if (process.env.LORN_PROJECTOR_TRACE) {
  try {
    traceFd = openSync(process.env.LORN_PROJECTOR_TRACE, "a", 0o600);
  } catch (error) {
    process.stderr.write(`projector: cannot open the trace log: ${error.message}\n`);
  }
}
function trace(message) {
  const line = `${message}\n`;
  process.stdout.write(line);
  if (traceFd === null) return;
  try {
    // One write per line on an append-only descriptor: lines of concurrent writers never mix.
    writeSync(traceFd, line);
  } catch {}
}

// The Chromium browser processes among this process's descendants: their windows are the player's.
// Helpers of Chromium (renderers, GPU, zygotes) carry --type= and own no windows.
function browserPids() {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "latin1");
      // The command name in parentheses may itself hold spaces and parentheses.
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {}
  }
  const found = [];
  const pending = [...(children.get(process.pid) || [])];
  while (pending.length) {
    const pid = pending.pop();
    pending.push(...(children.get(pid) || []));
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0");
      if (!args.some((arg) => arg.startsWith("--type="))) found.push(pid);
    } catch {}
  }
  return found;
}

function run(program, args) {
  return new Promise((done, fail) =>
    execFile(program, args, { timeout: 5000 }, (error, stdout) => (error && error.code !== 1 ? fail(error) : done(error ? "" : stdout))),
  );
}

// Marks the shown windows of our Chromium as this process's, and keeps doing so for windows that
// appear later: quickly until the first one is shown, then at a slower pace.
let claiming = null;
const claimed = new Set();
async function claimWindows() {
  claiming = null;
  if (ending) return;
  try {
    for (const pid of browserPids()) {
      // Exit status 1 is xdotool's "no window found".
      const windows = (await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid)])).split("\n").filter(Boolean);
      for (const window of windows) {
        await run("xprop", ["-id", window, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", String(process.pid)]);
        if (!claimed.has(window)) process.stderr.write(`projector: window ${window} shown as process ${process.pid}\n`);
        claimed.add(window);
      }
    }
  } catch (error) {
    process.stderr.write(`projector: cannot mark the player's window as ours (xdotool, xprop; run tools/install-deps): ${error.message}\n`);
    return;
  }
  if (!ending) claiming = setTimeout(claimWindows, claimed.size ? 2000 : 250);
}

// The player page and Ruffle's own files come from a private loopback server, so the browser
// never needs the network for them.
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".wasm": "application/wasm", ".map": "application/json" };
function serveFile(response, file) {
  try {
    const body = readFileSync(file);
    const ext = file.slice(file.lastIndexOf("."));
    response.writeHead(200, { "Content-Type": types[ext] || "application/octet-stream", "Cache-Control": "no-store" });
    response.end(body);
  } catch {
    response.writeHead(404).end();
  }
}
const pageServer = createServer((request, response) => {
  const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
  if (path === "/" || path === "/index.html") return serveFile(response, join(here, "index.html"));
  if (path.startsWith("/ruffle/")) {
    const file = resolve(rufflePath, path.slice("/ruffle/".length));
    if (file.startsWith(rufflePath + sep)) return serveFile(response, file);
  }
  response.writeHead(404).end();
});
await new Promise((done) => pageServer.listen(0, "127.0.0.1", done));
const pageURL = `http://127.0.0.1:${pageServer.address().port}/`;

const profile = mkdtempSync(join(tmpdir(), "lorn-projector-"));
let context;
let ending = false;
let shots = 0;

async function screenshot(name) {
  if (!shotDir) return;
  const page = context?.pages()[0];
  if (!page) return process.stderr.write("projector: screenshot failed: no player window yet\n");
  mkdirSync(shotDir, { recursive: true });
  const file = join(shotDir, name);
  try {
    await page.screenshot({ path: file, timeout: 30000 });
    process.stderr.write(`projector: screenshot ${file}\n`);
  } catch (error) {
    process.stderr.write(`projector: screenshot failed: ${error.message}\n`);
  }
}

async function end(status) {
  if (ending) return;
  ending = true;
  clearTimeout(claiming);
  if (status === 0) await screenshot("final.png");
  try {
    await context?.close();
  } catch {}
  pageServer.close();
  if (traceFd !== null) {
    closeSync(traceFd);
    traceFd = null;
  }
  try {
    // Chromium's last writes into its profile can race its exit.
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (error) {
    process.stderr.write(`projector: could not remove ${profile}: ${error.message}\n`);
  }
  process.exit(status);
}

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, () => end(0));
process.on("SIGUSR1", () => {
  shots += 1;
  screenshot(`shot-${shots}.png`);
});

try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: !headed,
    // Quitting is ours to do, in order: a screenshot first, then the browser.
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
    viewport: { width: 1024, height: 768 },
    // A projector's window shows the movie and nothing else: no tabs, no address bar, no notice
    // bars about automation or the command line.
    ignoreDefaultArgs: ["--enable-automation"],
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      // A projector has no same-origin policy: the movie loads the game and the rate document from
      // other loopback ports, none of which send CORS headers.
      "--disable-web-security",
      ...(headed ? [`--app=${pageURL}`, "--window-size=1024,768", "--test-type"] : []),
    ],
  });
  if (headed) claimWindows();
  await context.grantPermissions(["local-network-access"]);
  const page = context.pages()[0] || (await context.newPage());
  // Closing the window is the user's normal way out; a crashed player is not.
  page.on("close", () => end(0));
  context.on("close", () => end(0));
  page.on("crash", () => {
    process.stderr.write("projector: the player crashed\n");
    end(1);
  });
  // Every request of the movie reaches the network as the movie makes it. Chromium's HTTP cache
  // would otherwise hold a second request for an address until the first one has ended, which
  // hides what the movie really sends (a second rate request while one is outstanding, say).
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  await page.exposeFunction("lornTrace", (message) => trace(message));
  page.on("console", (message) => {
    if (message.type() === "error" || verbose) process.stderr.write(`projector: page: ${message.text()}\n`);
  });
  await page.goto(pageURL);
  await page.evaluate(
    async ({ movie, renderer }) => {
      const ruffle = window.RufflePlayer.newest();
      const player = ruffle.createPlayer();
      document.getElementById("player").appendChild(player);
      const config = {
        autoplay: "on",
        splashScreen: false,
        unmuteOverlay: "hidden",
        allowScriptAccess: true,
        allowFullscreen: true,
        logLevel: "info",
        preferredRenderer: renderer,
        // Device fonts through the browser, so that the Cyrillic texts have glyphs.
        deviceFontRenderer: "canvas",
        letterbox: "off",
        scale: "noScale",
        url: movie,
      };
      await player.ruffle().load(config);
      player.ruffle().traceObserver = (message) => window.lornTrace(String(message));
      // Under software rendering Ruffle shows a hardware-acceleration notice that would eat the
      // first click on the game.
      for (const notice of player.shadowRoot?.querySelectorAll("#hardware-acceleration-modal") || []) notice.remove();
    },
    { movie, renderer },
  );
  process.stderr.write("projector: started\n");
} catch (error) {
  // Closed or told to quit while still starting: that is a normal end, already under way.
  if (!ending) {
    process.stderr.write(`projector: cannot run the movie: ${error.message}\n`);
    await end(1);
  }
}
