#!/usr/bin/env python3
"""The Linux window host as a user sees it, on a private Xvfb display with a page served from a
small local server. Usage: window_test.py CASE --host PATH --screenshot PATH --workdir DIR

Cases:
  refusals  wrong command lines and a missing display: one line on stderr, status 1, no window
  window    the window, its size limits, the page it shows, where it may not go; closed as a
            window manager's close button does; nothing left behind
  keys      Ctrl+W and Ctrl+Q each end the host with status 0
  kill      a host killed by force takes every web engine process with it
  launcher  the real launcher and its page: the window, the page painted, its event stream;
            the close button ends both programs with status 0
  launcher_command  the page's button posts its command to the launcher with the page's origin
  launcher_keys  Ctrl+W and Ctrl+Q end the window host and the launcher with status 0
  run_mac_panel  the launcher's window process, stopped through its context, takes the host
            and its web engine processes down and reports no error
"""

import argparse
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopsniff import LoopSniffer  # noqa: E402
from xsession import (XSession, alive, become_subreaper, cpu_seconds, descendants, fail,  # noqa: E402
                      memory_of, require_tools, wait_until)

PAGE_COLOUR = "#123456"


class PageServer:
    """Serves one page under a secret prefix, as the launcher does, and records every request."""

    def __init__(self, other_origin=""):
        self.prefix = "/" + secrets.token_hex(24) + "/"
        self.requests = []  # (monotonic time, method, path, headers)
        self.lock = threading.Lock()
        server = self

        page = f"""<!doctype html><html><head><meta charset="utf-8"><title>test page</title>
<style>html,body{{margin:0;height:100%;background:{PAGE_COLOUR}}}</style></head>
<body><script>
localStorage.setItem("kept", "no");
document.cookie = "kept=no; max-age=3600";
addEventListener("load", () => {{
  fetch("./loaded", {{method: "POST", headers: {{"X-Merva-Launcher": "1"}}}});
  if ("{other_origin}") {{
    window.open("{other_origin}/popup");
    setTimeout(() => {{ location.href = "{other_origin}/away"; }}, 200);
    setTimeout(() => {{ fetch("./still-here"); }}, 1500);
  }}
}});
</script></body></html>""".encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                with server.lock:
                    server.requests.append((time.monotonic(), self.command, self.path,
                                            dict(self.headers)))
                body = page if self.path == server.prefix else b""
                self.send_response(200 if body else 204)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.address = self.origin + self.prefix
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def seen(self, path):
        with self.lock:
            return [r for r in self.requests if r[2] == path]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Host:
    """One run of the window host on the display."""

    def __init__(self, session, host, address, log_name="host.log"):
        self.session = session
        self.log = os.path.join(session.workdir, log_name)
        self.started = time.monotonic()
        self.proc = session.start([host, address], log_name)
        self.window = wait_until(lambda: session.visible_windows(pid=self.proc.pid) or
                                 self.exited(), 30, "the window host's window")
        if self.exited():
            fail(f"window host exited with {self.proc.returncode}: {self.output()}")
        self.window = self.window[0]
        self.engine = {}  # every process the host started, collected while it runs

    def exited(self):
        return self.proc.poll() is not None

    def output(self):
        with open(self.log) as f:
            return f.read()

    def note_engine(self):
        self.engine.update(descendants(self.proc.pid))
        return self.engine

    def expect_exit(self, status, what, timeout=15):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            fail(f"{what}: the window host is still running after {timeout} s")
        if code != status:
            fail(f"{what}: window host exited {code}, want {status}; output: {self.output()!r}")

    def expect_engine_gone(self, what, timeout=10):
        wait_until(lambda: not any(alive(pid) for pid in self.engine), timeout,
                   lambda: f"{what}: web engine processes to end: "
                   + ", ".join(f"{p} {n}" for p, n in self.engine.items() if alive(p)))


class MemorySampler:
    """Peak memory of a process and everything below it, sampled until stopped: the sum of
    proportional set sizes (shared pages split between the processes that map them) and the sum
    of resident sizes (shared pages counted in full)."""

    def __init__(self, root):
        self.root = root
        self.seen = {}
        self.peak_rss = self.peak_pss = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping.is_set():
            self.seen.update(descendants(self.root))
            rss, pss, _ = memory_of([self.root] + list(self.seen))
            self.peak_rss, self.peak_pss = max(self.peak_rss, rss), max(self.peak_pss, pss)
            time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        mib = 1024 * 1024
        return (f"peak memory of lorn-merva and its web engine processes: PSS "
                f"{self.peak_pss / mib:.0f} MiB, RSS sum {self.peak_rss / mib:.0f} MiB")


# --- cases ------------------------------------------------------------------------------------

def case_refusals(args):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    table = [
        ([], "missing launcher address"),
        (["http://127.0.0.1:1/", "http://127.0.0.1:1/"], "missing launcher address"),
        (["http://localhost:1/"], "invalid local launcher address"),
        (["https://127.0.0.1:1/"], "invalid local launcher address"),
        (["http://127.0.0.1:x/"], "invalid local launcher address"),
        # A good address but no display to open a window on.
        (["http://127.0.0.1:1/"], "could not create launcher window"),
    ]
    for argv, want in table:
        done = subprocess.run([args.host] + argv, env=env, capture_output=True, text=True,
                              timeout=30)
        got = (done.returncode, done.stdout, done.stderr)
        if got != (1, "", want + "\n"):
            fail(f"lorn-merva {argv}: got status {got[0]}, stdout {got[1]!r}, stderr {got[2]!r};"
                 f" want status 1 and the line {want!r} on stderr")
    # With a display, a refused address still opens no window.
    session = XSession(args.workdir, window_manager=False)
    try:
        proc = session.start([args.host, "http://localhost:1/"], "refused.log")
        if proc.wait(30) != 1:
            fail("a refused address did not end with status 1 on a display")
        if session.visible_windows(name="."):
            fail("a refused address opened a window")
    finally:
        session.close()
    print("refusals: ok")


def case_window(args):
    other = PageServer()  # another origin the page tries to leave for
    page = PageServer(other_origin=other.origin)
    session = XSession(args.workdir)
    try:
        host = Host(session, args.host, page.address)
        sampler = MemorySampler(host.proc.pid)

        loaded = wait_until(lambda: page.seen(page.prefix + "loaded"), 30, "the page to load")
        load_time = loaded[0][0] - host.started
        # CPU time to that point says what the start costs, whatever else the machine is doing.
        load_cpu = cpu_seconds([host.proc.pid] + list(descendants(host.proc.pid)))
        window = host.window

        # Title, size, place on the screen.
        if session.title(window) != "Lorn Merva":
            fail(f"window title {session.title(window)!r}")
        x, y, w, h = session.geometry(window)
        if (w, h) != (980, 610):
            fail(f"window content is {w}x{h}, want 980x610")
        # The window manager adds a frame and a title bar around the content, so the content may
        # sit a little off the exact centre.
        dx, dy = abs(x + w / 2 - session.width / 2), abs(y + h / 2 - session.height / 2)
        if dx > 4 or dy > 30:
            fail(f"window at {x},{y} is not centred on a {session.width}x{session.height} screen")
        if len(session.visible_windows(pid=host.proc.pid)) != 1:
            fail("the host shows more than one window")

        # The page really renders: the view shows its colour, not an empty or error page.
        # The first paint can trail the load event by seconds: with software GL on a busy
        # machine, compiling the compositor's shaders is slow. Look until the page shows.
        shot = os.path.join(args.workdir, "window.png")
        points = [str(x + w // 2), str(y + h - 40), str(x + 40), str(y + h - 40)]
        colours = []

        def page_shows():
            colours[:] = session.run([args.screenshot, shot] + points, check=True).split()
            return colours == [PAGE_COLOUR, PAGE_COLOUR]

        deadline = time.monotonic() + 40
        while not page_shows():
            if time.monotonic() > deadline:
                fail(f"the view shows {colours} where the page is {PAGE_COLOUR}; see {shot}")
            time.sleep(0.2)

        # The page stays where it is: neither a new window nor a navigation reaches another origin.
        wait_until(lambda: page.seen(page.prefix + "still-here"), 15,
                   "the page to report after its attempts to leave")
        if other.requests:
            fail(f"the page reached another origin: {[r[2] for r in other.requests]}")
        if len(session.visible_windows(pid=host.proc.pid)) != 1:
            fail("the page opened a second window")

        # The window cannot be made smaller than 680x440.
        session.run(["xdotool", "windowsize", str(window), "300", "200"], check=True)
        time.sleep(0.5)
        _, _, w, h = session.geometry(window)
        if w < 680 or h < 440:
            fail(f"the window shrank to {w}x{h}, below 680x440")
        hints = session.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"])
        if "program specified minimum size: 680 by 440" not in hints:
            fail(f"minimum size hint missing: {hints}")

        # The close button: the host ends with status 0, and its web engine processes with it.
        engine = dict(host.note_engine())
        memory = sampler.stop()
        session.close_request(window)
        host.expect_exit(0, "close request")
        host.expect_engine_gone("close request")
        if not any("WebKitWebProces" in name for name in engine.values()):
            fail(f"no web process was seen under the host: {engine}")
        if "bwrap" not in engine.values():
            fail(f"the web process does not run in WebKit's sandbox: {engine}")

        # The page's storage was ephemeral: WebKit wrote nothing into the home folder.
        # Allowed are the window manager's log, GLib's settings cache and the sandbox's
        # bookkeeping; local storage, cookies or caches of the page would be anything else.
        written = [os.path.relpath(os.path.join(d, f), session.home)
                   for d, _, files in os.walk(session.home) for f in files]
        kept = [p for p in written if p not in (".cache/openbox/openbox.log", ".cache/dconf/user")
                and not (p.startswith(".cache/.flatpak/webkit-") and p.endswith("/bwrapinfo.json"))]
        if kept:
            fail(f"the host left files in its home folder: {kept}")

        print(f"window: ok; start to the page's load event {load_time * 1000:.0f} ms "
              f"(CPU time used by then {load_cpu * 1000:.0f} ms); {memory}; "
              f"processes: {sorted(set(engine.values()))}; screenshot {shot}")
    finally:
        left = session.close()
        page.close()
        other.close()
    if left:
        fail(f"processes left running: {left}")


def case_keys(args):
    page = PageServer()
    session = XSession(args.workdir)
    try:
        for keys in ["ctrl+w", "ctrl+q"]:
            host = Host(session, args.host, page.address, f"host-{keys}.log")
            wait_until(lambda: page.seen(page.prefix + "loaded"), 30, "the page to load")
            host.note_engine()
            session.focus(host.window)
            session.key(keys)
            host.expect_exit(0, keys)
            host.expect_engine_gone(keys)
            page.requests.clear()
    finally:
        left = session.close()
        page.close()
    if left:
        fail(f"processes left running: {left}")
    print("keys: ok")


def case_kill(args):
    page = PageServer()
    session = XSession(args.workdir, window_manager=False)
    try:
        host = Host(session, args.host, page.address)
        wait_until(lambda: page.seen(page.prefix + "loaded"), 30, "the page to load")
        engine = host.note_engine()
        if not any("WebKitWebProces" in name for name in engine.values()):
            fail(f"no web process was seen under the host: {engine}")
        started = time.monotonic()
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait(10)
        host.expect_engine_gone("killed host")
        gone = time.monotonic() - started
    finally:
        left = session.close()
        page.close()
    if left:
        fail(f"processes left running: {left}")
    print(f"kill: ok; {len(engine)} engine processes gone {gone * 1000:.0f} ms after the kill")



# --- with the real launcher -------------------------------------------------------------------

ADDRESS = re.compile(r"^http://127\.0\.0\.1:(\d+)/[0-9a-f]{48}/$")
BLANK = {"#f6f5f4", "#ffffff", "#000000"}  # the window before the page paints, or no window


def body_of(exchange):
    """The response body seen so far, with chunked framing taken off."""
    head, _, body = exchange["response"].partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" not in head.lower():
        return body
    out = b""
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0 or len(rest) < size:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out


class Launcher:
    """launcher in panel mode on the display, with the window host it starts beside itself."""

    def __init__(self, session, path, log_name="launcher.log"):
        self.session = session
        self.log = os.path.join(session.workdir, log_name)
        self.started = time.monotonic()
        self.proc = session.start([path], log_name, cwd=session.workdir)
        self.host_pid = wait_until(
            lambda: [p for p, n in descendants(self.proc.pid).items() if n == "lorn-merva"] or
            self.proc.poll() is not None, 30, "launcher to start its window host")
        if self.proc.poll() is not None:
            fail(f"launcher exited {self.proc.returncode} before its window: {self.output()}")
        self.host_pid = self.host_pid[0]
        with open(f"/proc/{self.host_pid}/cmdline", "rb") as f:
            argv = f.read().rstrip(b"\0").split(b"\0")
        if len(argv) != 2 or not ADDRESS.match(argv[1].decode()):
            fail(f"window host started as {argv}, want one page address")
        self.address = argv[1].decode()
        self.port = int(ADDRESS.match(self.address).group(1))
        self.prefix = self.address[self.address.index("/", 7):]
        self.window = wait_until(lambda: session.visible_windows(pid=self.host_pid), 30,
                                 "the launcher's window")[0]
        self.engine = {}

    def output(self):
        with open(self.log) as f:
            return f.read()

    def note_engine(self):
        self.engine.update(descendants(self.host_pid))
        return self.engine

    def state(self):
        with urllib.request.urlopen(self.address + "state", timeout=5) as answer:
            return json.load(answer)

    def expect_exit(self, what, timeout=30):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            fail(f"{what}: launcher still running {timeout} s after its window closed")
        if code != 0:
            fail(f"{what}: launcher exited {code}: {self.output()}")
        if alive(self.host_pid):
            fail(f"{what}: the window host outlived the launcher")
        wait_until(lambda: not any(alive(pid) for pid in self.engine), 10,
                   f"{what}: web engine processes to end")


def case_launcher(args):
    session = XSession(args.workdir)
    sniffer = LoopSniffer()
    try:
        launcher = Launcher(session, args.launcher)
        sampler = MemorySampler(launcher.host_pid)
        events = lambda: [e for e in sniffer.exchanges(launcher.port)
                          if e["path"] == launcher.prefix + "window-events"]

        x, y, w, h = session.geometry(launcher.window)
        if session.title(launcher.window) != "Lorn Merva" or (w, h) != (980, 610):
            fail(f"window {session.title(launcher.window)!r} {w}x{h}")

        # The page's event stream is open and answered as the launcher answers it.
        stream = wait_until(lambda: [e for e in events() if body_of(e) == b": launcher\n\n"], 30,
                            "the page's window-events stream and its 12 bytes")[0]
        if stream["status"] != 200 or b"content-type: text/event-stream" not in \
                stream["response"].lower():
            fail(f"window-events answered {stream['response']!r}")
        launcher.note_engine()

        # The page renders in the window: every sampled point shows something other than the
        # bare window. (The art may animate, so the colours are not compared with fixed ones.)
        shot = os.path.join(args.workdir, "launcher.png")
        points = [str(x + w // 2), str(y + h // 2), str(x + 60), str(y + h - 60),
                  str(x + w - 60), str(y + 60)]
        painted_at = []

        def painted():
            colours = session.run([args.screenshot, shot] + points, check=True).split()
            if any(c in BLANK for c in colours):
                return False
            painted_at.append(time.monotonic())
            return True

        wait_until(painted, 40, f"the page to paint (see {shot})", step=0.2)
        time.sleep(1)
        session.run([args.screenshot, shot], check=True)  # the settled page, to look at

        # The stream stays open while the window shows.
        if [e for e in events() if e["closed"]]:
            fail("a window-events stream closed while the window showed")

        launcher.note_engine()
        memory = sampler.stop()
        first_state = min(e["time"] for e in sniffer.exchanges(launcher.port)
                          if e["path"] == launcher.prefix + "state")
        session.close_request(launcher.window)
        launcher.expect_exit("close request")
        print(f"launcher: ok; page at {launcher.address}; launcher start to the page's first "
              f"state request {(first_state - launcher.started) * 1000:.0f} ms, to the painted "
              f"page {(painted_at[0] - launcher.started) * 1000:.0f} ms; {memory}; "
              f"screenshot {shot}")
    finally:
        sniffer.close()
        left = session.close()
    if left:
        fail(f"processes left running: {left}")


def case_launcher_command(args):
    session = XSession(args.workdir)
    sniffer = LoopSniffer()
    try:
        launcher = Launcher(session, args.launcher)
        launcher.note_engine()
        # The page enables its button after a failed update (Retry) or with the server online
        # (Play); pressing it from the keyboard posts with the page's own origin.
        def offered():
            state = launcher.state()
            return state.get("phase") == "failed" or (
                state.get("connection") == "online" and
                state.get("phase") in ("ready", "launchError", "portsBusy"))

        wait_until(offered, 90, "the launcher to accept a command (a failed update or an "
                   "online server)")
        session.focus(launcher.window)

        # The page enables the button when a poll brings that state; a fixed pause was too short
        # on a loaded machine, so wait for the page's next answered poll, then for it to render.
        def polls():
            return len([e for e in sniffer.exchanges(launcher.port)
                        if e["method"] == "GET" and e["path"].endswith("/state") and
                        e["status"] == 200])

        seen = polls()
        wait_until(lambda: polls() > seen, 15, "the page's next poll of the state")
        time.sleep(0.5)
        session.key("Tab")
        session.key("Tab")
        session.key("space")
        posted = wait_until(lambda: [e for e in sniffer.exchanges(launcher.port)
                                     if e["method"] == "POST" and e["status"] is not None], 15,
                            "the page's POST to the launcher")[0]
        origin = f"http://127.0.0.1:{launcher.port}"
        if posted["path"] not in (launcher.prefix + "retry", launcher.prefix + "play"):
            fail(f"the page posted to {posted['path']}")
        if posted["headers"].get("origin") != origin:
            fail(f"Origin {posted['headers'].get('origin')!r}, want {origin!r}")
        if posted["headers"].get("x-merva-launcher") != "1":
            fail(f"X-Merva-Launcher {posted['headers'].get('x-merva-launcher')!r}")
        if posted["status"] == 403:
            fail("the launcher refused the page's own command")

        launcher.note_engine()
        session.close_request(launcher.window)
        launcher.expect_exit("close request")
        print(f"launcher command: ok; the page posted {posted['path']} with Origin {origin}, "
              f"answered {posted['status']}")
    finally:
        sniffer.close()
        left = session.close()
    if left:
        fail(f"processes left running: {left}")


def case_launcher_keys(args):
    session = XSession(args.workdir)
    try:
        for keys in ["ctrl+w", "ctrl+q"]:
            launcher = Launcher(session, args.launcher, f"launcher-{keys}.log")
            wait_until(lambda: launcher.state().get("phase"), 30, "the launcher's state")
            launcher.note_engine()
            session.focus(launcher.window)
            session.key(keys)
            launcher.expect_exit(keys)
    finally:
        left = session.close()
    if left:
        fail(f"processes left running: {left}")
    print("launcher keys: ok")



def case_run_mac_panel(args):
    page = PageServer()
    session = XSession(args.workdir, window_manager=False)
    try:
        env = dict(session.env, LORN_TEST_WINDOW_HOST=args.host,
                   LORN_TEST_PAGE_ADDRESS=page.address)
        done = subprocess.run([args.run_mac_panel_test], env=env, capture_output=True, text=True,
                              timeout=150)
        print(done.stdout + done.stderr)
        if done.returncode != 0:
            fail(f"run_mac_panel_test exited {done.returncode}")
    finally:
        left = session.close()
        page.close()
    if left:
        fail(f"processes left running: {left}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["refusals", "window", "keys", "kill", "launcher",
                                         "launcher_keys", "launcher_command", "run_mac_panel"])
    parser.add_argument("--run-mac-panel-test")
    parser.add_argument("--launcher")
    parser.add_argument("--host", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    require_tools()
    if args.case == "run_mac_panel" and not args.run_mac_panel_test:
        fail("--run-mac-panel-test is needed for this case")
    if args.case.startswith("launcher"):
        if not args.launcher:
            fail("--launcher is needed for this case")
        # launcher starts the window host it finds beside itself; it must be this build's.
        if os.path.dirname(os.path.abspath(args.launcher)) != os.path.dirname(args.host):
            fail(f"{args.host} is not beside {args.launcher}")
    for path in [args.host, args.screenshot] + [p for p in (args.launcher, args.run_mac_panel_test)
                                                if p]:
        if not os.access(path, os.X_OK):
            fail(f"not built: {path}")
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    become_subreaper()
    globals()["case_" + args.case](args)


if __name__ == "__main__":
    main()
