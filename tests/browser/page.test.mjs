// The page's render rules, commands, language switch and window-events connection, in Chromium,
// against a scripted server that serves the real page files.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {expectShown, launchBrowser, sleep, snapshot, uiDir, until} from './lib.mjs';
import {startPageServer} from './scripted_server.mjs';

const LABELS = {
  ru: {
    checking: 'Проверяем обновления…',
    downloading: 'Загружаем обновление',
    ready: 'Клиент обновлён',
    portsBusy: 'Локальный порт занят',
    starting: 'Открываем игру…',
    running: 'Игра запущена',
    failed: 'Обновление прервано',
    retry: 'Повторить',
    play: 'Играть',
    online: 'Сервер онлайн',
    offline: 'Сервер недоступен',
    unknown: 'Проверяем сервер…',
    launchError: 'Не удалось запустить игру',
    edition: 'Июль 2019',
  },
  en: {
    checking: 'Checking for updates…',
    downloading: 'Downloading update',
    ready: 'Client up to date',
    portsBusy: 'Local port in use',
    starting: 'Starting game…',
    running: 'Game running',
    failed: 'Update interrupted',
    retry: 'Retry',
    play: 'Play',
    online: 'Server online',
    offline: 'Server unavailable',
    unknown: 'Checking server…',
    launchError: 'Could not start the game',
    edition: 'July 2019',
  },
};

const PHASES = ['checking', 'downloading', 'ready', 'failed', 'starting', 'running', 'launchError', 'portsBusy'];
const CONNECTIONS = ['unknown', 'online', 'offline'];
// Play is offered exactly where the launcher would accept the command.
const ENABLED = new Set([
  ...CONNECTIONS.map((c) => `failed/${c}`),
  'ready/online',
  'launchError/online',
  'portsBusy/online',
]);

let browser;
let server;

before(async () => {
  server = await startPageServer(uiDir);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(state, viewport = {width: 980, height: 610}) {
  server.state = state;
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.goto(server.page, {waitUntil: 'domcontentloaded'});
  return page;
}

const choose = (page, lang) => page.selectOption('#launcher select', lang);

describe('render rules', () => {
  test('every phase and connection, in both languages', async () => {
    const page = await browser.context.newPage();
    try {
      for (const phase of PHASES) {
        for (const connection of CONNECTIONS) {
          server.state = {phase, connection, done: 1, total: 3};
          await page.goto(server.page, {waitUntil: 'domcontentloaded'});
          const enabled = ENABLED.has(`${phase}/${connection}`);
          for (const lang of ['ru', 'en']) {
            if (lang === 'en') await choose(page, 'en');
            const t = LABELS[lang];
            const suffix = phase === 'downloading' ? ' · 33 %' : '';
            await expectShown(page, {
              lang,
              edition: t.edition,
              server: t[connection],
              off: connection !== 'online',
              bar: phase === 'downloading',
              status: t[phase] + suffix,
              tooltip: '',
              button: phase === 'failed' ? t.retry : t.play,
              enabled,
            }).catch((err) => {
              err.message = `${phase}/${connection} in ${lang}: ${err.message}`;
              throw err;
            });
          }
        }
      }
    } finally {
      await page.close();
    }
  });

  test('progress value and the status line suffix', async () => {
    const cases = [
      {done: 1, total: 3, lang: 'en', value: 100 / 3, status: 'Downloading update · 33 %'},
      {done: 0, total: 0, lang: 'en', value: 0, status: 'Downloading update · 0 %'},
      {done: 5, total: 0, lang: 'en', value: 0, status: 'Downloading update · 0 %'},
      {done: 7, lang: 'en', value: 0, status: 'Downloading update · 0 %'},
      {done: 2, total: 3, lang: 'en', value: 200 / 3, status: 'Downloading update · 66 %'},
      {done: 427, total: 1000, lang: 'ru', value: 42.7, status: 'Загружаем обновление · 42 %'},
      {done: 512, total: 512, lang: 'ru', value: 100, status: 'Загружаем обновление · 100 %'},
    ];
    const page = await browser.context.newPage();
    try {
      for (const c of cases) {
        const state = {phase: 'downloading', connection: 'online', done: c.done};
        if ('total' in c) state.total = c.total;
        server.state = state;
        await page.goto(server.page, {waitUntil: 'domcontentloaded'});
        if (c.lang === 'en') await choose(page, 'en');
        const shown = await expectShown(page, {bar: true, status: c.status});
        assert.ok(Math.abs(shown.value - c.value) < 1e-9, `${JSON.stringify(c)}: bar value ${shown.value}`);
      }
    } finally {
      await page.close();
    }
  });

  test('ready after a download hides the bar though the counts remain', async () => {
    const page = await openPage({phase: 'downloading', connection: 'online', done: 256, total: 512});
    try {
      await expectShown(page, {bar: true, status: 'Загружаем обновление · 50 %'});
      server.state = {phase: 'ready', connection: 'online', done: 512, total: 512};
      await expectShown(page, {bar: false, status: 'Клиент обновлён', button: 'Играть', enabled: true});
    } finally {
      await page.close();
    }
  });

  test('the error text is only a tooltip, and only text', async () => {
    const error = 'local port 18190: <img src=./x onerror="document.title=1"> & "bind" failed';
    const page = await openPage({phase: 'launchError', connection: 'online', done: 0, total: 0, error});
    try {
      const shown = await expectShown(page, {status: 'Не удалось запустить игру', tooltip: error});
      for (const text of [shown.status, shown.server, shown.button, shown.edition]) {
        assert.ok(!text.includes('18190'), `error text shown visibly in ${JSON.stringify(text)}`);
      }
      const visible = await page.evaluate(() => document.body.innerText);
      assert.ok(!visible.includes('18190'), 'error text is visible on the page');
      assert.equal(await page.locator('#launcher img').count(), 2, 'the error was parsed as markup');
      assert.equal(await page.title(), 'Lorn Merva');
      server.state = {phase: 'ready', connection: 'online', done: 0, total: 0};
      await expectShown(page, {tooltip: ''});
    } finally {
      await page.close();
    }
  });
});

describe('unreachable launcher', () => {
  const failures = [
    // The body is a status the page would accept, so only the status code can give it away.
    ['an error status', (req, res) => res.writeHead(503, {'Content-Type': 'application/json'}).end('{"phase":"ready","connection":"online","done":0,"total":0}\n')],
    ['a body that is not JSON', (req, res) => res.writeHead(200, {'Content-Type': 'application/json'}).end('<html>oops')],
    ['a dropped connection', (req) => req.socket.destroy()],
  ];
  for (const [name, answer] of failures) {
    test(`${name} shows the interrupted state with Retry, and the page recovers`, async () => {
      const page = await openPage(answer);
      try {
        await expectShown(page, {
          server: 'Сервер недоступен',
          off: true,
          bar: false,
          status: 'Обновление прервано',
          button: 'Повторить',
          enabled: true,
        });
        await choose(page, 'en');
        await expectShown(page, {server: 'Server unavailable', status: 'Update interrupted', button: 'Retry', enabled: true});
        const before = server.commands.length;
        await page.click('button.play');
        await until(() => server.commands.length > before, 'the retry post');
        assert.equal(server.commands.at(-1).name, 'retry');
        server.state = {phase: 'ready', connection: 'online', done: 0, total: 0};
        await expectShown(page, {server: 'Server online', off: false, status: 'Client up to date', button: 'Play', enabled: true});
      } finally {
        await page.close();
      }
    });
  }
});

describe('commands', () => {
  test('a press posts play or retry as the phase asks, with the header and the page origin', async () => {
    for (const [phase, name] of [['ready', 'play'], ['launchError', 'play'], ['portsBusy', 'play'], ['failed', 'retry']]) {
      const page = await openPage({phase, connection: 'online', done: 0, total: 0});
      try {
        await expectShown(page, {enabled: true});
        const before = server.commands.length;
        await page.click('button.play');
        await until(() => server.commands.length > before, `the ${name} post`);
        const sent = server.commands.at(-1);
        assert.equal(sent.name, name, phase);
        assert.equal(sent.method, 'POST');
        assert.equal(sent.headers['x-merva-launcher'], '1');
        assert.equal(sent.headers.origin, server.origin);
        assert.equal(sent.body, '');
      } finally {
        await page.close();
      }
    }
  });

  test('a press while the previous one is still being sent does nothing', async () => {
    const page = await openPage({phase: 'ready', connection: 'online', done: 0, total: 0});
    server.holdCommands = true;
    try {
      await expectShown(page, {enabled: true});
      const before = server.commands.length;
      await page.click('button.play');
      await until(() => server.commands.length === before + 1, 'the first post');
      await expectShown(page, {enabled: false, button: 'Играть'});
      // Try every way a second press could arrive: pointer, keyboard and a scripted click.
      await page.click('button.play', {force: true});
      await page.focus('button.play');
      await page.keyboard.press('Enter');
      await page.evaluate(() => document.querySelector('button.play').click());
      // A state poll in between must not re-enable the button while the post is open.
      await sleep(1500);
      assert.equal((await snapshot(page)).enabled, false, 'the button came back while pending');
      assert.equal(server.commands.length, before + 1, 'a second post went out while pending');
      server.holdCommands = false;
      server.release();
      await expectShown(page, {enabled: true});
      await page.click('button.play');
      await until(() => server.commands.length === before + 2, 'a post after the first one finished');
    } finally {
      server.holdCommands = false;
      server.release();
      await page.close();
    }
  });

  test('a disabled button posts nothing', async () => {
    const page = await openPage({phase: 'ready', connection: 'offline', done: 0, total: 0});
    try {
      await expectShown(page, {enabled: false, button: 'Играть'});
      const before = server.commands.length;
      await page.click('button.play', {force: true});
      await page.evaluate(() => document.querySelector('button.play').click());
      await sleep(300);
      assert.equal(server.commands.length, before);
    } finally {
      await page.close();
    }
  });
});

describe('document', () => {
  test('structure, labels and the state at load', async () => {
    // Hold the first answer back so the document is seen as it loads.
    server.state = (req, res) => setTimeout(() => res.writeHead(503).end(), 1500);
    const page = await browser.context.newPage();
    try {
      await page.goto(server.page, {waitUntil: 'domcontentloaded'});
      const doc = await page.evaluate(() => {
        const root = document.getElementById('launcher');
        const shell = root.querySelector(':scope > section.shell');
        const attr = (el, name) => el?.getAttribute(name);
        const options = [...root.querySelectorAll('select option')].map((o) => [o.value, o.textContent]);
        const bar = root.querySelector('footer progress');
        return {
          htmlLang: document.documentElement.lang,
          charset: document.characterSet,
          viewport: attr(document.querySelector('meta[name=viewport]'), 'content'),
          title: document.title,
          styleInHead: attr(document.head.querySelector('link[rel=stylesheet]'), 'href'),
          lastInBody: attr(document.body.lastElementChild, 'src'),
          rootLang: root.lang,
          shellLabel: attr(shell, 'aria-label'),
          order: [...shell.children].map((el) => `${el.localName}.${el.className}`),
          art: [attr(shell.querySelector('img.art'), 'src'), attr(shell.querySelector('img.art'), 'alt')],
          logo: [attr(root.querySelector('.word img'), 'src'), attr(root.querySelector('.word img'), 'alt')],
          word: root.querySelector('.word').textContent.trim(),
          selectLabel: attr(root.querySelector('select'), 'aria-label'),
          options,
          selected: root.querySelector('select').value,
          home: [...root.querySelector('.home').children].map((el) => `${el.localName}.${el.className}:${attr(el, 'data-tr')}`),
          title2: [...root.querySelectorAll('h2 > *')].map((el) => [el.textContent, el.lang]),
          button: [root.querySelector('button.play').type, root.querySelector('button.play').disabled],
          off: root.querySelector('.state').hasAttribute('data-off'),
          bar: [bar.hidden, bar.max, bar.value, attr(bar, 'aria-label')],
          status: [attr(root.querySelector('footer [role=status]'), 'data-tr')],
        };
      });
      assert.deepEqual(doc, {
        htmlLang: 'ru',
        charset: 'UTF-8',
        viewport: 'width=device-width, initial-scale=1',
        title: 'Lorn Merva',
        styleInHead: './launcher.css',
        lastInBody: './launcher.js',
        rootLang: 'ru',
        shellLabel: 'Лаунчер Lorn Merva',
        order: ['img.art', 'header.top', 'div.home', 'footer.bottom'],
        art: ['./sandbox.jpg', 'Танк и водонапорная башня на Песочнице'],
        logo: ['./lorn-merva.png', ''],
        word: 'LORN MERVA',
        selectLabel: 'Язык / Language',
        options: [['ru', 'Русский'], ['en', 'English']],
        selected: 'ru',
        home: ['p.edition:edition', 'h2.title:null', 'p.state:server', 'button.play:play'],
        title2: [['LORN', 'en'], ['MERVA', 'en']],
        button: ['button', true],
        off: true,
        bar: [true, 100, 0, 'Обновление'],
        status: ['ready'],
      });
    } finally {
      await page.close();
    }
  });
});

describe('language', () => {
  test('English and back restores the Russian texts of the document', async () => {
    const html = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8');
    const documentTexts = Object.fromEntries(
      [...html.matchAll(/data-tr="([a-z]+)"[^>]*>([^<]*)</g)].map((m) => [m[1], m[2]]));
    assert.deepEqual(Object.keys(documentTexts).sort(), ['edition', 'play', 'ready', 'server']);

    // Before the first answer the page shows the document's own texts.
    // The first answer is held until the early texts have been read, however slow the machine.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    server.state = (req, res) => held.then(() => res.writeHead(200).end('{"phase":"ready","connection":"online","done":0,"total":0}\n'));
    const page = await browser.context.newPage();
    try {
      await page.goto(server.page, {waitUntil: 'domcontentloaded'});
      const early = await snapshot(page);
      assert.equal(early.edition, documentTexts.edition);
      assert.equal(early.server, documentTexts.server);
      assert.equal(early.button, documentTexts.play);
      assert.equal(early.status, documentTexts.ready);
      assert.equal(early.enabled, false);

      server.state = {phase: 'ready', connection: 'online', done: 0, total: 0};
      release();
      const russian = await expectShown(page, {status: 'Клиент обновлён', enabled: true});
      await choose(page, 'en');
      await expectShown(page, {lang: 'en', edition: 'July 2019', server: 'Server online', status: 'Client up to date', button: 'Play'});
      await choose(page, 'ru');
      const back = await expectShown(page, {lang: 'ru'});
      assert.deepEqual(back, russian);
      assert.equal(back.edition, documentTexts.edition);
      assert.equal(back.button, documentTexts.play);
    } finally {
      await page.close();
    }
  });
});

describe('polling', () => {
  async function gaps(state, count) {
    const page = await openPage(state);
    try {
      const start = server.stateTimes.length;
      await until(() => server.stateTimes.length >= start + count + 1, 'state polls', 12000);
      const times = server.stateTimes.slice(start, start + count + 1);
      return times.slice(1).map((t, i) => t - times[i]);
    } finally {
      await page.close();
    }
  }

  test('every 350 ms while downloading, every 1200 ms otherwise', async () => {
    // A wait is never shorter than its period; a loaded machine may make one longer, so the upper
    // bound is judged on the median.
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const fast = await gaps({phase: 'downloading', connection: 'online', done: 1, total: 9}, 5);
    assert.ok(fast.every((gap) => gap >= 330) && median(fast) < 800, `downloading poll gaps ${fast}`);
    const slow = await gaps({phase: 'ready', connection: 'online', done: 9, total: 9}, 3);
    assert.ok(slow.every((gap) => gap >= 1180) && median(slow) < 2000, `ready poll gaps ${slow}`);
  });
});

describe('window events', () => {
  test('opened at start, closed on pagehide, opened again on pageshow', async () => {
    const opened = server.streamsOpened;
    const page = await openPage({phase: 'ready', connection: 'online', done: 0, total: 0});
    try {
      await until(() => server.streamsOpened === opened + 1 && server.streamsOpen === 1, 'the stream at start');
      await page.evaluate(() => dispatchEvent(new PageTransitionEvent('pagehide', {persisted: true})));
      await until(() => server.streamsOpen === 0, 'the stream to close on pagehide');
      await page.evaluate(() => dispatchEvent(new PageTransitionEvent('pageshow', {persisted: true})));
      await until(() => server.streamsOpen === 1, 'the stream to reopen on pageshow');
      // Shown again while one is open: no second connection.
      await page.evaluate(() => dispatchEvent(new PageTransitionEvent('pageshow', {persisted: true})));
      await sleep(300);
      assert.equal(server.streamsOpened, opened + 2);
      assert.equal(server.streamsOpen, 1);
      // Leaving for real closes it too; coming back opens it again.
      await page.goto(`${server.page}map.jpg`);
      await until(() => server.streamsOpen === 0, 'the stream to close on leaving');
      await page.goBack();
      await until(() => server.streamsOpen === 1, 'the stream after coming back');
    } finally {
      await page.close();
    }
    await until(() => server.streamsOpen === 0, 'the stream to close with the page');
  });
});

describe('assets and looks', () => {
  const FILES = {
    'index.html': /^<!doctype html>/i,
    'launcher.css': /^\/\*/,
    'launcher.js': /^\/\//,
    'sandbox.jpg': /^\xff\xd8\xff/,
    'map.jpg': /^\xff\xd8\xff/,
    'lorn-merva.png': /^\x89PNG/,
    'play.webp': /^RIFF....WEBP/s,
    'play-hover.webp': /^RIFF....WEBP/s,
    'garage.webp': /^RIFF....WEBP/s,
    'magnum.webp': /^RIFF....WEBP/s,
    'ultra.webp': /^RIFF....WEBP/s,
    'title-heavy.woff2': /^wOF2/,
    'quadrat.woff2': /^wOF2/,
    'inter-status.woff2': /^wOF2/,
    'interface-400.ttf': /^\x00\x01\x00\x00/,
    'interface-500.ttf': /^\x00\x01\x00\x00/,
    'interface-600.ttf': /^\x00\x01\x00\x00/,
  };

  test('every page file is there in its format, and the page stays light', () => {
    let total = 0;
    for (const [name, magic] of Object.entries(FILES)) {
      const bytes = fs.readFileSync(path.join(uiDir, name));
      assert.match(bytes.subarray(0, 16).toString('latin1'), magic, name);
      total += bytes.length;
    }
    const shipped = fs.readdirSync(uiDir).filter((n) => fs.statSync(path.join(uiDir, n)).isFile() && n !== 'README.md');
    assert.deepEqual(shipped.sort(), Object.keys(FILES).sort(), 'files compiled into the launcher');
    assert.ok(total < 1024 * 1024, `page folder weighs ${total} bytes`);
  });

  test('the page loads every asset it uses, fonts included, and nothing else', async () => {
    const page = await browser.context.newPage();
    const failed = [];
    const loaded = new Set();
    page.on('response', (r) => (r.ok() ? loaded.add(new URL(r.url()).pathname.slice(server.prefix.length)) : failed.push(r.url())));
    page.on('requestfailed', (r) => !r.url().endsWith('window-events') && failed.push(r.url()));
    try {
      server.state = {phase: 'ready', connection: 'online', done: 0, total: 0};
      await page.goto(server.page, {waitUntil: 'domcontentloaded'});
      await page.evaluate(() => document.fonts.ready);
      await page.hover('button.play');
      await until(() => loaded.has('play-hover.webp'), 'the hover frame');
      const fonts = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`).sort());
      assert.deepEqual(fonts, ['Inter Status 500', 'Interface 400', 'Interface 500', 'Interface 600', 'Title Heavy 900']);
      assert.deepEqual(failed, []);
      for (const name of ['', 'launcher.css', 'launcher.js', 'sandbox.jpg', 'lorn-merva.png', 'play.webp', 'title-heavy.woff2', 'interface-600.ttf', 'inter-status.woff2']) {
        assert.ok(loaded.has(name), `${name || 'index.html'} was not loaded`);
      }
      for (const name of ['quadrat.woff2', 'garage.webp', 'magnum.webp', 'ultra.webp', 'map.jpg']) {
        assert.ok(!loaded.has(name), `${name} should not be used by the page`);
      }
    } finally {
      await page.close();
    }
  });

  test('narrow layout at 590 px and below, title clamped above it', async () => {
    const cases = [
      [{width: 590, height: 440}, 40],
      [{width: 480, height: 400}, 40],
      [{width: 600, height: 440}, 600 * 0.074],
      [{width: 700, height: 500}, 700 * 0.074],
      [{width: 980, height: 610}, 68],
      [{width: 1600, height: 1000}, 68],
    ];
    const page = await openPage({phase: 'ready', connection: 'online', done: 0, total: 0});
    try {
      for (const [viewport, size] of cases) {
        await page.setViewportSize(viewport);
        const style = await page.evaluate(() => {
          const title = getComputedStyle(document.querySelector('.title'));
          const bar = document.querySelector('progress');
          return {size: parseFloat(title.fontSize), pageHeight: document.documentElement.scrollHeight};
        });
        assert.ok(Math.abs(style.size - size) < 0.6, `${viewport.width}px: title ${style.size}px, expected ${size}px`);
        assert.equal(style.pageHeight, viewport.height, `${viewport.width}px: page scrolls`);
      }
    } finally {
      await page.close();
    }
  });

  test('dots, disabled state, bar width and keyboard focus', async () => {
    const page = await openPage({phase: 'downloading', connection: 'offline', done: 1, total: 2});
    const look = () => page.evaluate(() => {
      const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
      const pick = (s, ...keys) => Object.fromEntries(keys.map((k) => [k, s[k]]));
      return {
        serverDot: pick(style('.state', '::before'), 'width', 'height', 'backgroundColor', 'boxShadow'),
        footerDot: pick(style('footer', '::before'), 'width', 'backgroundColor'),
        button: pick(style('button.play'), 'opacity', 'cursor', 'color', 'fontWeight'),
        bar: pick(style('progress'), 'width', 'height'),
        focused: document.activeElement?.className,
        outline: pick(style(document.activeElement?.className === 'play' ? 'button.play' : 'select'), 'outlineStyle', 'outlineWidth', 'outlineColor', 'outlineOffset'),
      };
    });
    try {
      await expectShown(page, {bar: true, off: true, enabled: false});
      // The button fades between states; read it once the fade has run its course.
      await until(async () => (await look()).button.opacity === '0.6', 'the button to fade out');
      let shown = await look();
      assert.deepEqual(shown.serverDot, {width: '6px', height: '6px', backgroundColor: 'rgb(170, 170, 170)', boxShadow: 'none'});
      assert.deepEqual(shown.footerDot, {width: '6px', backgroundColor: 'rgb(118, 228, 147)'});
      assert.deepEqual(shown.button, {opacity: '0.6', cursor: 'default', color: 'rgb(232, 255, 150)', fontWeight: '600'});
      assert.deepEqual(shown.bar, {width: '250px', height: '5px'});

      server.state = {phase: 'ready', connection: 'online', done: 2, total: 2};
      await expectShown(page, {off: false, enabled: true});
      await page.setViewportSize({width: 700, height: 500});
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      await until(async () => (await look()).button.opacity === '1', 'the button to fade in');
      shown = await look();
      assert.notEqual(shown.serverDot.boxShadow, 'none');
      assert.equal(shown.serverDot.backgroundColor, 'rgb(118, 228, 147)');
      assert.deepEqual(shown.button, {opacity: '1', cursor: 'pointer', color: 'rgb(232, 255, 150)', fontWeight: '600'});
      assert.equal(shown.focused, 'play');
      assert.deepEqual(shown.outline, {outlineStyle: 'solid', outlineWidth: '2px', outlineColor: 'rgb(201, 239, 154)', outlineOffset: '3px'});
      await page.keyboard.press('Shift+Tab');
      shown = await look();
      assert.equal(shown.focused, 'lang');
      assert.deepEqual(shown.outline, {outlineStyle: 'solid', outlineWidth: '2px', outlineColor: 'rgb(201, 239, 154)', outlineOffset: '3px'});
      server.state = {phase: 'downloading', connection: 'online', done: 1, total: 2};
      await expectShown(page, {bar: true});
      assert.equal((await look()).bar.width, '196px'); // 28 % of 700
    } finally {
      await page.close();
    }
  });

  test('screenshots in both languages, three phases and two window sizes', async () => {
    const dir = process.env.LORN_SCREENSHOT_DIR || path.resolve('screenshots');
    fs.mkdirSync(dir, {recursive: true});
    const phases = {
      checking: {phase: 'checking', connection: 'unknown', done: 0, total: 0},
      downloading: {phase: 'downloading', connection: 'online', done: 19_500_000, total: 45_800_000},
      ready: {phase: 'ready', connection: 'online', done: 45_800_000, total: 45_800_000},
    };
    for (const [width, height] of [[980, 610], [600, 440]]) {
      for (const lang of ['ru', 'en']) {
        for (const [name, state] of Object.entries(phases)) {
          const page = await openPage(state, {width, height});
          try {
            if (lang === 'en') await choose(page, 'en');
            await expectShown(page, {lang, bar: name === 'downloading'});
            await page.evaluate(() => document.fonts.ready);
            await page.evaluate(() => Promise.all([...document.images].map((i) => i.decode())));
            const file = path.join(dir, `${width}x${height}-${lang}-${name}.png`);
            await page.screenshot({path: file});
            assert.ok(fs.statSync(file).size > 10_000, `${file} looks empty`);
          } finally {
            await page.close();
          }
        }
      }
    }
  });

  test('screenshot of the narrow layout with Retry offered', async () => {
    const dir = process.env.LORN_SCREENSHOT_DIR || path.resolve('screenshots');
    fs.mkdirSync(dir, {recursive: true});
    const page = await openPage({phase: 'failed', connection: 'offline', done: 0, total: 0, error: 'resources.json: HTTP 503'}, {width: 540, height: 400});
    try {
      await expectShown(page, {button: 'Повторить', enabled: true});
      await page.evaluate(() => document.fonts.ready);
      await page.evaluate(() => Promise.all([...document.images].map((i) => i.decode())));
      await page.screenshot({path: path.join(dir, '540x400-ru-failed.png')});
    } finally {
      await page.close();
    }
  });

  test('no request leaves the page origin', () => {
    assert.ok(browser.requests.length > 50, 'requests were recorded');
    const foreign = browser.requests.filter((url) => !url.startsWith(`${server.origin}/`));
    assert.deepEqual(foreign, []);
  });
});
