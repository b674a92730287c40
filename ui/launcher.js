// The launcher page: shows what "state" reports and sends the two commands, "play" and "retry".
// Everything the page knows comes from polling; a command only asks, and the next poll tells.
(() => {
  'use strict';

  const root = document.getElementById('launcher');
  const language = root.querySelector('select.lang');
  const server = root.querySelector('.state');
  const button = root.querySelector('.play');
  const bar = root.querySelector('progress');
  const line = root.querySelector('.status');
  const keyed = root.querySelectorAll('[data-tr]');

  // Russian texts are taken from the document below, so the markup stays their one source.
  const texts = {
    ru: {},
    en: {edition: 'July 2019', server: 'Server online', play: 'Play', ready: 'Client up to date'},
  };

  const labels = {
    ru: {
      checking: 'Проверяем обновления…',
      downloading: 'Загружаем обновление',
      ready: 'Клиент обновлён',
      portsBusy: 'Локальный порт занят',
      starting: 'Открываем игру…',
      running: 'Игра запущена',
      failed: 'Обновление прервано',
      retry: 'Повторить',
      online: 'Сервер онлайн',
      offline: 'Сервер недоступен',
      unknown: 'Проверяем сервер…',
      launchError: 'Не удалось запустить игру',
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
      online: 'Server online',
      offline: 'Server unavailable',
      unknown: 'Checking server…',
      launchError: 'Could not start the game',
    },
  };

  // What the page shows when the launcher cannot be asked: the only way forward is Retry.
  const unreachable = {phase: 'failed', connection: 'offline'};

  let status = {phase: 'checking', connection: 'unknown'};
  let pending = false;
  let events = null;

  const lang = () => (language.value === 'en' ? 'en' : 'ru');
  // A word the table does not know is shown as it came rather than as "undefined".
  const label = (key) => labels[lang()][key] ?? String(key ?? '');
  const own = (key) => Object.prototype.hasOwnProperty.call(status, key);

  // The same rule the launcher applies to commands, so the button is never offered in vain.
  const pressable = () =>
    status.phase === 'failed' ||
    (status.connection === 'online' &&
      ['ready', 'launchError', 'portsBusy'].includes(status.phase));

  function render() {
    server.textContent = label(status.connection);
    server.toggleAttribute('data-off', status.connection !== 'online');

    const downloading = status.phase === 'downloading';
    const total = Number(own('total') ? status.total : 0);
    const done = Number(own('done') ? status.done : 0);
    bar.hidden = !downloading;
    bar.value = total ? (100 * done) / total : 0;

    // The launcher's error text is shown only as a tooltip and only ever as text.
    let text = label(status.phase);
    if (downloading) text += ` · ${Math.floor(bar.value)} %`;
    line.textContent = text;
    line.title = typeof status.error === 'string' ? status.error : '';

    button.disabled = pending || !pressable();
    button.textContent = status.phase === 'failed' ? label('retry') : texts[lang()].play;
  }

  async function refresh() {
    let next = unreachable;
    try {
      const answer = await fetch('./state', {cache: 'no-store'});
      if (answer.ok) {
        const body = await answer.json();
        if (body && typeof body === 'object' && !Array.isArray(body)) next = body;
      }
    } catch {
      // The launcher has gone or answered nonsense: show the unreachable state.
    }
    status = next;
    render();
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function poll() {
    for (;;) {
      await refresh();
      await sleep(status.phase === 'downloading' ? 350 : 1200);
    }
  }

  async function press() {
    if (pending || button.disabled) return;
    pending = true;
    render();
    const command = status.phase === 'failed' ? './retry' : './play';
    try {
      // The browser adds Origin itself; the header proves the request came from this script.
      await fetch(command, {method: 'POST', cache: 'no-store', headers: {'X-Merva-Launcher': '1'}});
    } catch {
      // The poll below shows whatever became of it.
    }
    await refresh();
    pending = false;
    render();
  }

  function switchLanguage() {
    const chosen = lang();
    root.lang = chosen;
    for (const element of keyed) {
      const text = texts[chosen][element.dataset.tr];
      if (text !== undefined) element.textContent = text;
    }
    render();
  }

  // The stream is never read: while it is open the launcher knows a window shows the page.
  function openEvents() {
    if (!events) events = new EventSource('./window-events');
  }

  function closeEvents() {
    if (events) {
      events.close();
      events = null;
    }
  }

  for (const element of keyed) texts.ru[element.dataset.tr] = element.textContent;
  button.addEventListener('click', press);
  language.addEventListener('change', switchLanguage);
  addEventListener('pageshow', openEvents);
  addEventListener('pagehide', closeEvents);

  render();
  poll();
  openEvents();
})();
