"""A private X display for window host tests: Xvfb on a free display number, a window manager,
and the small tools the tests use to look at and drive windows. Everything started here is
stopped again, and processes that outlive their parents come back to this process to be reaped."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time

TOOLS = ["Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "xprop"]
PR_SET_CHILD_SUBREAPER = 36


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def require_tools(names=TOOLS):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        fail(f"missing test tools: {', '.join(missing)} (run tools/install-deps)")


def become_subreaper():
    # Web engine processes whose parent was killed are handed to us instead of to init, so a test
    # can see whether they really end and can reap them.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("prctl(PR_SET_CHILD_SUBREAPER) failed")


def wait_until(predicate, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            fail(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(step)


# --- processes ------------------------------------------------------------------------------

def process_table():
    """pid -> (ppid, name, state) for every process that can be read."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), name, fields[0])
    return table


def descendants(root):
    table = process_table()
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = {}, [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found[child] = table[child][1]
            todo.append(child)
    return found


def alive(pid):
    """A process counts as alive until it has exited; a zombie has exited (and is reaped here
    when it is ours)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    if stat[stat.rindex(")") + 2] != "Z":
        return True
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    return False


def cpu_seconds(pids):
    """User and system CPU time spent so far by the given processes (threads included)."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            continue
    return ticks / os.sysconf("SC_CLK_TCK")


def memory_of(pids):
    """(sum of resident set sizes, sum of proportional set sizes, sum of peak resident sizes)
    in bytes over the given processes."""
    rss = pss = hwm = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1]) * 1024
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1]) * 1024
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        hwm += int(line.split()[1]) * 1024
        except (OSError, ValueError):
            continue
    return rss, pss, hwm


# --- the display ------------------------------------------------------------------------------

class XSession:
    def __init__(self, workdir, width=1280, height=1024, window_manager=True):
        self.workdir = workdir
        self.width, self.height = width, height
        self.home = os.path.join(workdir, "home")
        os.makedirs(self.home, exist_ok=True)
        self.procs = []
        read_fd, write_fd = os.pipe()
        # -displayfd lets the server pick a free display number itself, so tests running side by
        # side never race for one.
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp",
             "-screen", "0", f"{width}x{height}x24"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(workdir, "xvfb.log"), "w"))
        os.close(write_fd)
        self.procs.append(xvfb)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    self.close()
                    fail("Xvfb did not report a display number")
                number += chunk
        self.display = f":{number.decode().strip()}"
        self.env = dict(os.environ)
        for name in ["WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                     "XDG_STATE_HOME"]:
            self.env.pop(name, None)
        self.env.update(DISPLAY=self.display, HOME=self.home)
        if window_manager:
            self.start(["openbox", "--sm-disable"], "openbox.log")
            wait_until(lambda: "window id" in self.run(["xprop", "-root",
                                                        "_NET_SUPPORTING_WM_CHECK"]),
                       10, "openbox to manage the display")

    def start(self, argv, log_name, **kwargs):
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=open(os.path.join(self.workdir, log_name), "w"),
                                stderr=subprocess.STDOUT, **kwargs)
        self.procs.append(proc)
        return proc

    def run(self, argv, check=False):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            fail(f"{' '.join(argv)} exited {done.returncode}: {done.stderr.strip()}")
        return done.stdout

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        left = {pid: name for pid, name in descendants(os.getpid()).items() if alive(pid)}
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return left

    # --- windows ---

    def visible_windows(self, name="^Lorn Merva$", pid=None):
        argv = ["xdotool", "search", "--onlyvisible"]
        if pid is not None:
            argv += ["--pid", str(pid)]
        else:
            argv += ["--name", name]
        return [int(w) for w in self.run(argv).split()]

    def geometry(self, window):
        """(x, y, width, height) of the window's content on the screen."""
        info = self.run(["xwininfo", "-id", str(window)], check=True)
        value = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
                value("Width"), value("Height"))

    def title(self, window):
        return self.run(["xdotool", "getwindowname", str(window)], check=True).rstrip("\n")

    def focus(self, window):
        self.run(["xdotool", "windowactivate", "--sync", str(window)])
        self.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)

    def key(self, keys):
        self.run(["xdotool", "key", keys], check=True)

    def close_request(self, window):
        # What a window manager's close button sends: WM_DELETE_WINDOW, not a destroy.
        self.run(["wmctrl", "-i", "-c", hex(window)], check=True)
