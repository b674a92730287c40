// Shared pieces of the browser tests: Debian's Chromium under playwright-core, and a snapshot of
// everything the page shows, read the way a person would see it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = process.env.LORN_UI_DIR || path.resolve(here, '../../ui');

const CHROMIUM = process.env.LORN_CHROMIUM || '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser per test file, with a profile of its own so that files can run side by side.
export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`Chromium is missing at ${CHROMIUM}: run tools/install-deps (package chromium)`);
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lorn-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: FLAGS,
      viewport: {width: 980, height: 610},
    });
  } catch (err) {
    fs.rmSync(profile, {recursive: true, force: true});
    throw err;
  }
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
  return {
    context,
    requests,
    async close() {
      try {
        await context.close();
      } finally {
        fs.rmSync(profile, {recursive: true, force: true});
      }
    },
  };
}

// What the page shows, as one plain object that assertions can compare whole.
export function snapshot(page) {
  return page.evaluate(() => {
    const root = document.getElementById('launcher');
    const q = (selector) => root.querySelector(selector);
    const bar = q('progress');
    const line = q('[role=status]');
    const button = q('button.play');
    return {
      lang: root.lang,
      edition: q('.edition').textContent,
      server: q('.state').textContent,
      off: q('.state').hasAttribute('data-off'),
      bar: !bar.hidden && getComputedStyle(bar).display !== 'none',
      value: bar.value,
      status: line.textContent,
      tooltip: line.title,
      button: button.textContent,
      enabled: !button.disabled,
    };
  });
}

// Waits until the page shows `expected` (a subset of a snapshot); on timeout the failure shows
// the last snapshot next to what was expected.
export async function expectShown(page, expected, timeout = 8000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await snapshot(page);
    const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, last[k]]));
    if (JSON.stringify(picked) === JSON.stringify(expected)) return last;
    if (Date.now() > end) {
      const err = new Error(`page did not show the expected state\nexpected: ${JSON.stringify(expected)}\nshown:    ${JSON.stringify(picked)}`);
      err.shown = last;
      throw err;
    }
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(condition, what, timeout = 8000) {
  const end = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}
