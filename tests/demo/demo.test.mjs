// The demo without a display, once, from start to end: tools/demo-run on an existing build must
// press Play in the real window, see the panel go ready → starting → running → ready, have the demo
// game run in the projector, and leave real pictures of each step.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const build = process.env.LORN_DEMO_BUILD;
const out = process.env.LORN_DEMO_OUT;

// Width, height and the RGB of every pixel of a non-interlaced PNG of 8 or 16 bits per channel.
function readPng(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.subarray(0, 8).toString("hex"), "89504e470d0a1a0a", `${file} is not a PNG`);
  let offset = 8;
  let header;
  const data = [];
  let ended = false;
  while (offset + 8 <= bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.subarray(offset + 4, offset + 8).toString("latin1");
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9], interlace: body[12] };
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      ended = true;
      break;
    }
    offset += 12 + length;
  }
  assert.ok(header && ended, `${file} is cut short`);
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[header.colour];
  assert.ok(channels && [8, 16].includes(header.depth) && header.interlace === 0,
    `${file}: colour type ${header.colour}, depth ${header.depth}, interlace ${header.interlace} not read here`);
  const bpp = (channels * header.depth) / 8;
  const stride = header.width * bpp;
  const raw = inflateSync(Buffer.concat(data));
  assert.equal(raw.length, (stride + 1) * header.height, `${file}: image data of the wrong size`);
  const pixels = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= bpp ? pixels[y * stride + x - bpp] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? pixels[(y - 1) * stride + x - bpp] : 0;
      let p;
      if (filter === 0) p = 0;
      else if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else assert.fail(`${file}: unknown filter ${filter} in row ${y}`);
      pixels[y * stride + x] = (v + p) & 0xff;
    }
  }
  const step = header.depth / 8;
  const rgb = (i) => {
    const at = (channel) => pixels[i * bpp + channel * step];
    return channels >= 3 ? [at(0), at(1), at(2)] : [at(0), at(0), at(0)];
  };
  return { width: header.width, height: header.height, count: header.width * header.height, rgb };
}

// A picture counts as showing something when it has many colours and its brightness varies.
function looksReal(file, width, height) {
  const png = readPng(file);
  assert.deepEqual([png.width, png.height], [width, height], `${file} has the wrong size`);
  const colours = new Set();
  let sum = 0, squares = 0;
  for (let i = 0; i < png.count; i++) {
    const [r, g, b] = png.rgb(i);
    colours.add((r << 16) | (g << 8) | b);
    const light = 0.299 * r + 0.587 * g + 0.114 * b;
    sum += light;
    squares += light * light;
  }
  const spread = Math.sqrt(squares / png.count - (sum / png.count) ** 2);
  assert.ok(colours.size >= 64 && spread >= 8, `${file} looks blank: ${colours.size} colours, brightness spread ${spread.toFixed(1)}`);
  return png;
}

function runDemo() {
  return new Promise((done) => {
    const child = spawn(join(root, "tools", "demo-run"), [build, "--headless", "--screenshots", out], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    child.on("close", (code, signal) => done({ code, signal, output }));
  });
}

test("the demo plays one round by itself and shows it", { timeout: 280000 }, async () => {
  assert.ok(build && out, "LORN_DEMO_BUILD and LORN_DEMO_OUT must be set (ctest sets them)");
  // Pictures of an earlier run must not pass for this one.
  rmSync(out, { recursive: true, force: true });
  const { code, signal, output } = await runDemo();
  assert.equal(code, 0, `tools/demo-run ended with ${code ?? signal}:\n${output}`);
  assert.match(output, new RegExp(`^demo: screenshots in ${out.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`, "m"));

  const observed = JSON.parse(readFileSync(join(out, "demo.json"), "utf8"));
  assert.equal(observed.result, "ok");
  // The round ends as it must: Play left "ready", the game ran, and its end brought "ready" back.
  assert.deepEqual(observed.phases.slice(-4), ["ready", "starting", "running", "ready"], `phases: ${observed.phases.join(" → ")}`);
  assert.match(observed.bootAddress, /^http:\/\/127\.0\.0\.1:\d+\/boot\.swf\?nativeDisplay=1&hz=\d+$/);

  const ready = looksReal(join(out, "launcher-ready.png"), 980, 610);
  const running = looksReal(join(out, "launcher-running.png"), 980, 610);
  looksReal(join(out, "launcher-after-game.png"), 980, 610);
  looksReal(join(out, "screen-game.png"), 1280, 800);
  looksReal(join(out, "projector", "shot-1.png"), 1024, 768);
  // While the game runs the page shows another status line and a disabled button.
  let differing = 0;
  for (let i = 0; i < ready.count; i++) if (ready.rgb(i).join() !== running.rgb(i).join()) differing++;
  assert.ok(differing > 500, `the launcher window looks the same before and during the game (${differing} pixels differ)`);

  const traceFile = join(out, "game-trace.log");
  assert.ok(existsSync(traceFile), "the projector wrote no trace log");
  const trace = readFileSync(traceFile, "utf8").split("\n");
  assert.ok(trace.some((line) => line.startsWith("demo game: started http://127.0.0.1:18191/play.swf/lang=ru ")),
    `the demo game did not trace its start:\n${trace.join("\n")}`);
  const assets = trace.filter((line) => line.startsWith("demo game: asset "));
  for (const path of ["/resources/images/emblem.png", "/resources/images/banner.png"]) {
    assert.ok(assets.some((line) => new RegExp(`^demo game: asset ${path} \\d+x\\d+$`).test(line)),
      `the demo game did not load ${path}:\n${assets.join("\n")}`);
  }
});
