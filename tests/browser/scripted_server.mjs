// A loopback server that plays the launcher's part for the page: it serves the real page files
// under a secret-looking prefix and answers "state" with whatever a test case sets. Commands and
// window-events streams are recorded so the tests can see what the page sent.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

export async function startPageServer(uiDir) {
  const prefix = `/${crypto.randomBytes(24).toString('hex')}/`;
  const sockets = new Set();
  const server = http.createServer();
  const s = {
    prefix,
    // An object is sent as the JSON answer; a function (req, res) answers by itself.
    state: {phase: 'checking', connection: 'unknown', done: 0, total: 0},
    stateTimes: [],
    commands: [],
    holdCommands: false,
    held: [],
    streamsOpened: 0,
    streamsOpen: 0,
    release() {
      for (const res of this.held.splice(0)) {
        res.writeHead(202, {'Cache-Control': 'no-store'}).end();
      }
    },
  };

  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });

  server.on('request', (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (!url.pathname.startsWith(prefix)) {
      res.writeHead(404, {'Content-Type': 'text/plain; charset=utf-8'}).end('404 page not found\n');
      return;
    }
    const rest = url.pathname.slice(prefix.length);
    if (rest === 'play' || rest === 'retry') {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        s.commands.push({name: rest, method: req.method, headers: req.headers, body});
        if (s.holdCommands) s.held.push(res);
        else res.writeHead(202, {'Cache-Control': 'no-store'}).end();
      });
      return;
    }
    if (rest === 'state') {
      s.stateTimes.push(Date.now());
      if (typeof s.state === 'function') {
        s.state(req, res);
        return;
      }
      res.writeHead(200, {'Content-Type': 'application/json', 'Cache-Control': 'no-store'});
      res.end(`${JSON.stringify(s.state)}\n`);
      return;
    }
    if (rest === 'window-events') {
      res.writeHead(200, {'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store'});
      res.write(': launcher\n\n');
      s.streamsOpened++;
      s.streamsOpen++;
      res.on('close', () => s.streamsOpen--);
      return;
    }
    const name = rest === '' ? 'index.html' : rest;
    const file = path.join(uiDir, name);
    if (name.includes('/') || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, {'Content-Type': 'text/plain; charset=utf-8'}).end('404 page not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  s.origin = `http://127.0.0.1:${server.address().port}`;
  s.page = s.origin + prefix;
  s.close = () =>
    new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    });
  return s;
}
