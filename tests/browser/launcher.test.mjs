// The page served by the real launcher: its press passes the launcher's origin and header checks,
// a forged origin does not, and the window-events stream lives exactly as long as the page shows.
// The window host is stood in for by a script that records the page address and waits to be told
// to close, so the launcher runs its panel mode as it would under a real window.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {expectShown, launchBrowser, until} from './lib.mjs';

const LAUNCHER = process.env.LORN_LAUNCHER;

let dir;
let launcher;
let exited;
let address;
let browser;

// Exits 0 on SIGTERM, as a window host does when its window is closed, and ends by itself when the
// launcher has gone, so a test killed halfway leaves nothing behind.
const WINDOW_HOST = `#!/bin/sh
dir=$(dirname "$0")
launcher=$PPID
trap 'exit 0' TERM
echo $$ > "$dir/host.pid"
printf '%s' "$1" > "$dir/address.tmp" && mv "$dir/address.tmp" "$dir/address"
while kill -0 "$launcher" 2>/dev/null; do sleep 0.2; done
exit 1
`;

function request(url, options) {
  return new Promise((resolve, reject) => {
    http.request(url, options, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body}));
    }).on('error', reject).end();
  });
}
const get = (url, headers = {}) => request(url, {headers});
const post = (url, headers = {}) => request(url, {method: 'POST', headers});

before(async () => {
  if (!LAUNCHER || !fs.existsSync(LAUNCHER)) {
    throw new Error(`launcher binary not found (LORN_LAUNCHER=${LAUNCHER ?? ''})`);
  }
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lorn-page-'));
  fs.symlinkSync(LAUNCHER, path.join(dir, 'launcher'));
  fs.writeFileSync(path.join(dir, 'lorn-merva'), WINDOW_HOST, {mode: 0o755});
  fs.mkdirSync(path.join(dir, 'home'));
  let output = '';
  launcher = spawn(path.join(dir, 'launcher'), [], {
    cwd: dir,
    env: {...process.env, HOME: path.join(dir, 'home'), XDG_CACHE_HOME: path.join(dir, 'home', '.cache')},
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  launcher.stdout.on('data', (c) => (output += c));
  launcher.stderr.on('data', (c) => (output += c));
  exited = new Promise((resolve) => launcher.on('exit', (code, signal) => resolve({code, signal, output: () => output})));
  const file = path.join(dir, 'address');
  await until(() => fs.existsSync(file) || launcher.exitCode !== null, 'the page address', 15000);
  assert.ok(fs.existsSync(file), `launcher exited early: ${output}`);
  address = fs.readFileSync(file, 'utf8');
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{48}\/$/);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (launcher && launcher.exitCode === null) {
    const pidFile = path.join(dir, 'host.pid');
    if (fs.existsSync(pidFile)) process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGTERM');
    const timer = setTimeout(() => launcher.kill('SIGKILL'), 20000);
    const end = await exited;
    clearTimeout(timer);
    assert.equal(end.code, 0, `launcher exit ${end.code ?? end.signal}: ${end.output()}`);
  }
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

describe('page under the real launcher', () => {
  test('the page loads every file it uses from the launcher', async () => {
    const page = await browser.context.newPage();
    const failed = [];
    page.on('response', (r) => !r.ok() && failed.push(`${r.status()} ${r.url()}`));
    try {
      await page.goto(address);
      await page.evaluate(() => document.fonts.ready);
      await page.evaluate(() => Promise.all([...document.images].map((i) => i.decode())));
      const fonts = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').length);
      assert.ok(fonts >= 4, `${fonts} fonts loaded`);
      assert.deepEqual(failed, []);
      // The status the page shows is the launcher's own.
      const state = JSON.parse((await get(`${address}state`)).body);
      assert.ok(['checking', 'downloading', 'ready', 'failed'].includes(state.phase), JSON.stringify(state));
    } finally {
      await page.close();
    }
  });

  test('a press from the page passes the launcher checks; a forged origin does not', async () => {
    const page = await browser.context.newPage();
    // Show the page a status that offers the button, so that the request is the page's own.
    let shown = {phase: 'ready', connection: 'online', done: 0, total: 0};
    await page.route('**/state', (route) => route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(shown)}));
    try {
      await page.goto(address);
      await expectShown(page, {button: 'Играть', enabled: true});
      let answer = page.waitForResponse((r) => r.url().endsWith('/play'));
      await page.click('button.play');
      let response = await answer;
      // No game server here, so the launcher refuses the command: 409, never the 403 of a
      // request that failed the origin or header check.
      assert.equal(response.request().method(), 'POST');
      assert.equal(response.request().headers()['x-merva-launcher'], '1');
      // (The body is not read here: the page never reads it, so the browser never finishes it.)
      assert.equal(response.status(), 409);
      await expectShown(page, {enabled: true});

      // The browser will not let a script forge Origin, so the forged press is sent from here: the
      // same request as the page's with another name for the same listener is refused, while the
      // page's own origin gets through to the command.
      const origin = new URL(address).origin;
      const forged = origin.replace('127.0.0.1', 'localhost');
      for (const [from, status, body] of [[origin, 409, 'Unavailable\n'], [forged, 403, 'Forbidden\n']]) {
        const sent = await post(`${address}play`, {Origin: from, 'X-Merva-Launcher': '1'});
        assert.equal(sent.status, status, `play from ${from}`);
        assert.equal(sent.body, body);
      }

      // Retry is judged by the launcher's real phase: accepted only after a failed update run. With
      // no game server reachable an update run fails quickly, so wait for it to settle first.
      let real;
      const settle = Date.now() + 8000;
      do {
        real = JSON.parse((await get(`${address}state`)).body);
        if (real.phase !== 'checking' && real.phase !== 'downloading') break;
        await new Promise((resolve) => setTimeout(resolve, 200));
      } while (Date.now() < settle);
      shown = {phase: 'failed', connection: 'offline', done: 0, total: 0};
      await expectShown(page, {button: 'Повторить', enabled: true});
      answer = page.waitForResponse((r) => r.url().endsWith('/retry'));
      await page.click('button.play');
      response = await answer;
      if (real.phase === 'failed') assert.equal(response.status(), 202, 'retry in failed');
      else assert.equal(response.status(), 409, `retry in ${real.phase}`);
    } finally {
      await page.close();
    }
  });

  test('the window-events stream is open while the page shows and closed on pagehide', async () => {
    const page = await browser.context.newPage();
    const streams = [];
    page.on('response', (r) => r.url().endsWith('/window-events') && streams.push({response: r, closed: false}));
    page.on('requestfailed', (r) => {
      for (const s of streams) if (s.response.request() === r) s.closed = true;
    });
    page.on('requestfinished', (r) => {
      for (const s of streams) if (s.response.request() === r) s.closed = true;
    });
    try {
      await page.goto(address);
      await until(() => streams.length === 1, 'the window-events stream');
      const first = streams[0].response;
      assert.equal(first.status(), 200);
      assert.equal(first.headers()['content-type'], 'text/event-stream');
      assert.equal(first.headers()['cache-control'], 'no-store');
      // The launcher sends its greeting and then nothing; the stream must still be open.
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.equal(streams[0].closed, false, 'the stream ended by itself');
      await page.evaluate(() => dispatchEvent(new PageTransitionEvent('pagehide', {persisted: true})));
      await until(() => streams[0].closed, 'the stream to close on pagehide');
      await page.evaluate(() => dispatchEvent(new PageTransitionEvent('pageshow', {persisted: true})));
      await until(() => streams.length === 2, 'a new stream on pageshow');
      assert.equal(streams[1].response.status(), 200);
    } finally {
      await page.close();
    }
  });

  test('no request leaves the page origin', () => {
    const origin = new URL(address).origin;
    assert.ok(browser.requests.length > 10);
    assert.deepEqual(browser.requests.filter((url) => !url.startsWith(`${origin}/`)), []);
  });
});
