#!/usr/bin/env python3
"""Clients and the echo server of bench/soak.sh (Python's standard library only).

  soak.py echo ADDRESS PORT CERT KEY          TLS echo server (the game server's side)
  soak.py idle PID PORT PATH COUNT HEADER     COUNT connections, one request each, then idle
  soak.py tunnels PORT COUNT BYTES            COUNT connections open at once, random bytes both
                                              ways
  soak.py exhaust PID PAGE COUNT SECONDS      hold COUNT connections over the page and the game
                                              ports, let go, then check that every one serves
  soak.py slow PID PAGE COUNT SECONDS         COUNT clients over the page and the asset server
                                              pipeline requests and never read; for SECONDS,
                                              does a normal client get answers?
  soak.py crowd PID COUNT                     COUNT idle connections on every game port, held
                                              until the launcher settles, then closed
  soak.py archives DIR                        a release one file 3,000 folders deep, and one of
                                              30,000 files (deep.zip, wide.zip)

Each client prints one line of figures ("key=value ..."); soak.sh reads them.
"""
import asyncio
import concurrent.futures
import os
import resource
import socket
import ssl
import sys
import time
import urllib.parse

GAME_PORTS = (18190, 18191, 18192)


def raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def memory(pid):
    """VmRSS and VmHWM of a process, in kB."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0])
    return found.get("VmRSS", 0), found.get("VmHWM", 0)


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def read_response(sock, timeout):
    """Status of one HTTP/1.1 answer with a Content-Length (or none), body read and dropped."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return status


def get(port, path, host, timeout=5.0, extra=""):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{extra}Connection: close\r\n\r\n".encode())
        return read_response(s, timeout)


def echo_round_trip(port, size=4096, timeout=5.0):
    data = os.urandom(size)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while len(got) < size:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got == data


# --- echo ---------------------------------------------------------------------------------------


async def echo_server(address, port, cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)

    async def handle(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, address, int(port), ssl=ctx, backlog=4096)
    async with server:
        await server.serve_forever()


# --- idle ---------------------------------------------------------------------------------------


def idle(pid, port, path, count, header):
    raise_limit()
    pid, port, count, header = int(pid), int(port), int(count), int(header)
    reset_peak(pid)
    base, _ = memory(pid)
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"X-Pad: {'a' * header}\r\n\r\n").encode()
    held, failed = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            read_response(s, 10)
            held.append(s)
        except OSError:
            failed += 1
    time.sleep(1)
    rss, peak = memory(pid)
    open_after_1s = still_open(held)
    for s in held:
        s.close()
    time.sleep(2)
    after, _ = memory(pid)
    print(f"base_kb={base} with_kb={rss} peak_kb={peak} after_kb={after} answered={len(held)} "
          f"failed={failed} open_after_1s={open_after_1s}")


# --- tunnels ------------------------------------------------------------------------------------


async def tunnels(port, count, size):
    """COUNT connections are opened (at most 64 handshakes at a time, each checked with one byte
    that comes back), held until all are open, then all carry SIZE random bytes each way at once.
    The client never half-closes: the echo server closes as soon as it sees the end."""
    port, count, size = int(port), int(count), int(size)
    raise_limit()
    opening = asyncio.Semaphore(64)
    settled = 0
    all_open = asyncio.Event()

    def opened():
        nonlocal settled
        settled += 1
        if settled == count:
            all_open.set()

    async def one():
        data = os.urandom(size)
        try:
            async with opening:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(b"?")
                await writer.drain()
                if await reader.readexactly(1) != b"?":
                    return "broken:opening"
        finally:
            opened()
        try:
            await all_open.wait()

            async def send():
                for off in range(0, size, 16384):
                    writer.write(data[off:off + 16384])
                    await writer.drain()

            async def receive():
                got = bytearray()
                while len(got) < size:
                    chunk = await reader.read(65536)
                    if not chunk:
                        break
                    got += chunk
                return bytes(got)

            _, got = await asyncio.gather(send(), receive())
            if got == data:
                return "intact"
            same = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), size))
            return f"broken:{len(got)}:{same}"
        finally:
            writer.close()

    async def guarded():
        try:
            return await asyncio.wait_for(one(), 300)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            return "failed:" + type(e).__name__

    start = time.monotonic()
    results = await asyncio.gather(*(guarded() for _ in range(count)))
    took = time.monotonic() - start
    failures = sorted({r for r in results if r.startswith("failed")})
    print(f"connections={count} bytes_each_way={size} intact={results.count('intact')} "
          f"broken={sum(r.startswith('broken') for r in results)} "
          f"failed={sum(r.startswith('failed') for r in results)} "
          f"seconds={took:.1f} {' '.join(failures)}")
    broken = [r for r in results if r.startswith("broken")]
    if broken:
        print("broken (bytes back:first difference): " + " ".join(broken[:10]), file=sys.stderr)


# --- exhaust ------------------------------------------------------------------------------------


def exhaust(pid, page, count, seconds):
    raise_limit()
    pid, count, seconds = int(pid), int(count), float(seconds)
    url = urllib.parse.urlsplit(page)
    page_port, prefix, host = url.port, url.path, url.netloc
    ports = (page_port,) + GAME_PORTS
    held, refused, most = [], 0, 0
    for i in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", ports[i % len(ports)]), timeout=5))
        except OSError:
            refused += 1
        if i % 16 == 0:
            most = max(most, descriptors(pid))
    time.sleep(seconds)
    most = max(most, descriptors(pid))
    for s in held:
        s.close()
    left = time.monotonic()

    checks = {
        "page": lambda: get(page_port, prefix + "state", host) == 200,
        "18190": lambda: echo_round_trip(18190),
        "18191": lambda: get(18191, "/lan.swf", os.environ["LORN_GAME_HOST_NAME"] + ":18191") == 200,
        "18192": lambda: get(18192, "/resources/small/000.bin", "127.0.0.1:18192") == 200,
    }
    def first_served(check):
        """Seconds from the clients' leaving to the first good answer; None after 20 s."""
        while time.monotonic() - left < 20:
            try:
                if check():
                    return time.monotonic() - left
            except OSError:
                pass
            time.sleep(0.1)
        return None

    with concurrent.futures.ThreadPoolExecutor(len(checks)) as pool:
        served = dict(zip(checks, pool.map(first_served, checks.values())))
    report = [f"{name}={'%.1fs' % t if t is not None else 'dead'}" for name, t in served.items()]
    print(f"held={len(held)} refused={refused} launcher_descriptors_max={most} " + " ".join(report))


# --- slow readers -------------------------------------------------------------------------------


def slow(pid, page, count, seconds):
    """Half the clients ask the page for itself, half the asset server for a 1 MiB entry, each
    request sent 64 times in a row through a receive buffer of 1 KiB that is never read. Every
    second a normal client asks both for a small answer."""
    raise_limit()
    pid, count, seconds = int(pid), int(count), float(seconds)
    url = urllib.parse.urlsplit(page)
    page_port, prefix, host = url.port, url.path, url.netloc
    asset = 18192
    targets = ((page_port, f"GET {prefix} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()),
               (asset, f"GET /resources/large/0.bin HTTP/1.1\r\nHost: 127.0.0.1:{asset}\r\n\r\n".encode()))
    reset_peak(pid)
    base, _ = memory(pid)
    fds_base = descriptors(pid)
    held, refused = [], 0
    for i in range(count):
        port, request = targets[i % 2]
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            try:
                s.send(request * 64)
            except BlockingIOError:
                pass
            held.append(s)
        except OSError:
            refused += 1
    start = time.monotonic()
    tried = served = 0
    most_fds, recovered = 0, None
    while time.monotonic() - start < seconds:
        for port, path, h in ((page_port, prefix + "state", host),
                              (asset, "/resources/small/001.bin", f"127.0.0.1:{asset}")):
            tried += 1
            try:
                served += get(port, path, h) == 200
            except OSError:
                pass
        n = descriptors(pid)
        most_fds = max(most_fds, n)
        if recovered is None and n <= fds_base + 8:
            recovered = time.monotonic() - start
        time.sleep(1)
    rss, peak = memory(pid)
    for s in held:
        s.close()
    took = "never" if recovered is None else f"{recovered:.0f}"
    print(f"clients={len(held)} refused={refused} served={served} tried={tried} base_kb={base} "
          f"with_kb={rss} peak_kb={peak} fds_base={fds_base} fds_max={most_fds} "
          f"fds_back_after_s={took}")


# --- idle crowd on every game port ---------------------------------------------------------------


def settle(pid, limit=60.0):
    """Waits until the process's descriptor count has stayed the same for two seconds."""
    last, same, start = -1, 0, time.monotonic()
    while time.monotonic() - start < limit:
        n = descriptors(pid)
        same = same + 1 if n == last else 0
        if same >= 4:
            return n
        last = n
        time.sleep(0.5)
    return descriptors(pid)


def still_open(sockets):
    n = 0
    for s in sockets:
        s.setblocking(False)
        try:
            n += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def crowd(pid, count):
    raise_limit()
    pid, count = int(pid), int(count)
    reset_peak(pid)
    base, _ = memory(pid)
    fds_base = descriptors(pid)
    held, failed = {p: [] for p in GAME_PORTS}, 0
    start = time.monotonic()
    for port in GAME_PORTS:
        for _ in range(count):
            try:
                held[port].append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                failed += 1
    fds = settle(pid)
    settled = time.monotonic() - start
    rss, peak = memory(pid)
    kept = {p: still_open(held[p]) for p in GAME_PORTS}
    for sockets in held.values():
        for s in sockets:
            s.close()
    left = time.monotonic()
    back = None
    while time.monotonic() - left < 30:
        if descriptors(pid) <= fds_base + 4:
            back = time.monotonic() - left
            break
        time.sleep(0.1)
    time.sleep(2)
    after, _ = memory(pid)
    took = "never" if back is None else f"{back:.1f}"
    print(f"base_kb={base} with_kb={rss} peak_kb={peak} after_kb={after} fds_base={fds_base} "
          f"fds_with={fds} settled_s={settled:.1f} fds_back_after_s={took} failed={failed} "
          + " ".join(f"open_{p}={kept[p]}" for p in GAME_PORTS))


# --- release archives ----------------------------------------------------------------------------


def archives(folder):
    """Stored entries, Unix modes in the external attributes, the executable the launcher wants
    at Merva-Online/launcher."""
    import zipfile

    def add(z, name, data=b"", mode=0o644):
        info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = ((0o40000 if name.endswith("/") else 0o100000) | mode) << 16
        z.writestr(info, data)

    with zipfile.ZipFile(f"{folder}/deep.zip", "w") as z:
        add(z, "Merva-Online/launcher", b"#!/bin/sh\n", 0o755)
        add(z, "Merva-Online/" + "d/" * 3000 + "f.txt", b"deep")
    with zipfile.ZipFile(f"{folder}/wide.zip", "w") as z:
        add(z, "Merva-Online/launcher", b"#!/bin/sh\n", 0o755)
        for i in range(30000):
            add(z, f"Merva-Online/files/{i % 100:02d}/{i}.txt", b"x" * 64)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "echo":
        asyncio.run(echo_server(*args))
    elif command == "idle":
        idle(*args)
    elif command == "tunnels":
        asyncio.run(tunnels(*args))
    elif command == "exhaust":
        exhaust(*args)
    elif command == "slow":
        slow(*args)
    elif command == "crowd":
        crowd(*args)
    elif command == "archives":
        archives(*args)
    else:
        sys.exit(f"soak.py: unknown command {command}")


if __name__ == "__main__":
    main()
