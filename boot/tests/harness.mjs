// Shared pieces of the boot movie's browser tests: a boot server shaped like the launcher's
// (/boot.swf?nativeDisplay=1&hz=N[&fpsCheck=1] and /rate), a game server on the real game port
// 18191 (the tests run in a private network namespace), the projector stand-in as a child process
// whose trace lines the tests read, and a small PNG reader for looking at its screenshots.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { inflateSync } from "node:zlib";

export const GAME_PORT = 18191;

function required(name) {
  const value = process.env[name];
  if (!value || !existsSync(value)) throw new Error(`${name} is not set or missing (${value}); run the test through ctest`);
  return value;
}

const chromium = process.env.LORN_CHROMIUM || "/usr/bin/chromium";
if (!existsSync(chromium)) throw new Error(`${chromium} is missing: run tools/install-deps`);
const bootSwf = readFileSync(required("LORN_BOOT_SWF"));
const gameSwf = readFileSync(required("LORN_TEST_GAME_SWF"));
const overlayReferenceSwf = readFileSync(required("LORN_OVERLAY_REFERENCE_SWF"));
const projector = required("LORN_PROJECTOR");
const screenshots = process.env.LORN_SCREENSHOTS || "screenshots";

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// One handler for both servers: the boot movie at any depth (so a test can serve it from a deeper
// folder), the game beside it, the rate document and the game fixture's command queue.
export async function startServers({ gamePort = GAME_PORT } = {}) {
  const state = {
    requests: [], // { port, path, at, answered }
    rate: "60",
    holdRate: false,
    held: [],
    gameStatus: 200,
    commands: [],
  };
  const handle = (port) => (request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    const entry = { port, method: request.method, url: request.url, path, at: Date.now(), answered: null };
    if (path !== "/cmd") state.requests.push(entry);
    if (path.endsWith("/boot.swf")) {
      response.writeHead(200, { "Content-Type": "application/x-shockwave-flash", "Cache-Control": "no-store" });
      return response.end(bootSwf);
    }
    if (path === "/overlay_reference.swf") {
      response.writeHead(200, { "Content-Type": "application/x-shockwave-flash" });
      return response.end(overlayReferenceSwf);
    }
    if (path.endsWith("/play.swf/lang=ru")) {
      if (state.gameStatus !== 200) return response.writeHead(state.gameStatus).end();
      response.writeHead(200, { "Content-Type": "application/x-shockwave-flash" });
      return response.end(gameSwf);
    }
    if (path === "/rate") {
      const answer = () => {
        entry.answered = Date.now();
        entry.body = state.rate;
        response.writeHead(200, { "Cache-Control": "no-store" }).end(state.rate);
      };
      return state.holdRate ? state.held.push(answer) : answer();
    }
    if (path === "/cmd") {
      const text = state.commands.join("\n");
      state.commands = [];
      return response.writeHead(200, { "Cache-Control": "no-store" }).end(text);
    }
    response.writeHead(404).end();
  };
  const listen = (port) =>
    new Promise((done, fail) => {
      const server = createServer(handle(port));
      server.once("error", fail);
      server.listen(port, "127.0.0.1", () => done(server));
    });
  const boot = await listen(0);
  const bootPort = boot.address().port;
  boot.removeAllListeners("request");
  boot.on("request", handle(bootPort));
  const game = gamePort ? await listen(gamePort) : null;
  return {
    state,
    bootPort,
    bootURL: (query, { host = "127.0.0.1", path = "/boot.swf" } = {}) => `http://${host}:${bootPort}${path}${query}`,
    requestsTo: (path, port) => state.requests.filter((r) => r.path === path && (port === undefined || r.port === port)),
    releaseRate() {
      state.holdRate = false;
      for (const answer of state.held.splice(0)) answer();
    },
    async close() {
      this.releaseRate();
      for (const server of [boot, game]) if (server) await new Promise((done) => server.close(done).closeAllConnections());
    },
  };
}

// The stand-in, started exactly as the launcher starts the projector (one argument), with its
// trace lines collected.
export function startProjector(url, { name, renderer } = {}) {
  const folder = join(screenshots, name || "run");
  mkdirSync(folder, { recursive: true });
  // Headless even on a desktop: the tests run in a network namespace of their own.
  const env = { ...process.env, LORN_PROJECTOR_SCREENSHOTS: folder, LORN_PROJECTOR_HEADED: "0" };
  if (renderer) env.LORN_PROJECTOR_RENDERER = renderer;
  const child = spawn(process.execPath, [projector, url], { env, stdio: ["ignore", "pipe", "pipe"] });
  const lines = []; // { text, at }
  const waiters = new Set();
  let stderr = "";
  const exited = new Promise((done) => child.on("exit", (code, signal) => done(signal ? signal : code)));
  const feed = (stream, onLine) => {
    let rest = "";
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      rest += chunk;
      let at;
      while ((at = rest.indexOf("\n")) >= 0) {
        onLine(rest.slice(0, at));
        rest = rest.slice(at + 1);
      }
    });
  };
  feed(child.stdout, (text) => {
    lines.push({ text, at: Date.now() });
    for (const waiter of waiters) waiter();
  });
  feed(child.stderr, (text) => {
    if (text === "projector: started") run.startedAt = Date.now();
    if (text.startsWith("projector:")) stderr += text + "\n";
    for (const waiter of waiters) waiter();
  });

  const run = {
    lines,
    folder,
    get stderr() {
      return stderr;
    },
    // The first trace line after index `from` that matches, with its match and arrival time.
    waitFor(pattern, timeoutMs, from = 0) {
      return new Promise((done, fail) => {
        const check = () => {
          for (let i = from; i < lines.length; i++) {
            const match = lines[i].text.match(pattern);
            if (match) {
              finish();
              return done({ match, at: lines[i].at, index: i });
            }
          }
        };
        const timer = setTimeout(() => {
          finish();
          fail(new Error(`no trace matching ${pattern} within ${timeoutMs} ms; traces:\n${lines.map((l) => l.text).join("\n")}\n${stderr}`));
        }, timeoutMs);
        const finish = () => {
          clearTimeout(timer);
          waiters.delete(check);
        };
        waiters.add(check);
        check();
      });
    },
    // A screenshot of the player's window right now, kept under the given name.
    async screenshot(file) {
      const answers = () => stderr.split("\n").filter((l) => l.startsWith("projector: screenshot "));
      const before = answers().length;
      child.kill("SIGUSR1");
      for (let waited = 0; answers().length === before; waited += 50) {
        if (waited > 40000) throw new Error(`projector wrote no screenshot:\n${stderr}`);
        await sleep(50);
      }
      const answer = answers().at(-1).slice("projector: screenshot ".length);
      if (answer.startsWith("failed")) throw new Error(`projector: screenshot ${answer}`);
      const target = join(folder, file);
      renameSync(answer, target);
      run.lastScreenshotAt = Date.now();
      return target;
    },
    // Tells the projector to quit, as the end of a session does, and returns its exit status.
    async quit() {
      child.kill("SIGTERM");
      return exited;
    },
    exited,
  };
  return run;
}

// Reads an 8-bit RGB or RGBA, non-interlaced PNG (what Chromium writes) into { width, height, pixel(x, y) }.
export function readPng(file) {
  const data = readFileSync(file);
  let pos = 8;
  let width, height, colorType;
  const idat = [];
  while (pos < data.length) {
    const length = data.readUInt32BE(pos);
    const type = data.toString("latin1", pos + 4, pos + 8);
    const body = data.subarray(pos + 8, pos + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      colorType = body[9];
      if (body[8] !== 8 || body[12] !== 0 || (colorType !== 2 && colorType !== 6)) throw new Error("unsupported PNG");
    } else if (type === "IDAT") idat.push(body);
    pos += 12 + length;
  }
  const channels = colorType === 6 ? 4 : 3;
  const stride = width * channels;
  const raw = inflateSync(Buffer.concat(idat));
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += a;
      else if (filter === 2) value += b;
      else if (filter === 3) value += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return {
    width,
    height,
    pixel(x, y) {
      const at = y * stride + x * channels;
      return (pixels[at] << 16) | (pixels[at + 1] << 8) | pixels[at + 2];
    },
  };
}

// Counts pixels of a region that satisfy a test of their 0xRRGGBB value.
export function countPixels(png, { x0, y0, x1, y1 }, test) {
  let n = 0;
  for (let y = y0; y < Math.min(y1, png.height); y++) for (let x = x0; x < Math.min(x1, png.width); x++) if (test(png.pixel(x, y))) n++;
  return n;
}
export const isWhite = (rgb) => (rgb >> 16) > 0xc0 && ((rgb >> 8) & 0xff) > 0xc0 && (rgb & 0xff) > 0xc0;
