"""Watches HTTP on the loopback interface from outside both ends, so a test can see exactly what
the web view sent to the launcher and what came back, without changing either program.
Needs a raw packet socket (root, as the tests run here)."""

import socket
import struct
import threading
import time

ETH_P_IP = 0x0800
PACKET_OUTGOING = 4
FIN, RST = 0x01, 0x04


class Segment:
    __slots__ = ("time", "sport", "dport", "flags", "payload")

    def __init__(self, t, sport, dport, flags, payload):
        self.time, self.sport, self.dport, self.flags, self.payload = t, sport, dport, flags, payload


class LoopSniffer:
    def __init__(self):
        try:
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
            self.sock.bind(("lo", 0))
        except OSError as e:
            raise SystemExit(f"FAIL: cannot watch the loopback interface: {e}")
        self.sock.settimeout(0.2)
        self.segments = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping:
            try:
                frame, address = self.sock.recvfrom(262144)
            except socket.timeout:
                continue
            except OSError:
                return
            # Each loopback packet passes twice, once leaving and once arriving; keep one.
            if address[2] == PACKET_OUTGOING:
                continue
            ip = frame[14:]
            if len(ip) < 20 or ip[9] != socket.IPPROTO_TCP:
                continue
            ihl = (ip[0] & 15) * 4
            total = struct.unpack("!H", ip[2:4])[0]
            tcp = ip[ihl:total]
            sport, dport = struct.unpack("!HH", tcp[:4])
            offset = (tcp[12] >> 4) * 4
            with self.lock:
                self.segments.append(Segment(time.monotonic(), sport, dport, tcp[13],
                                             bytes(tcp[offset:])))

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()

    def connections(self, port):
        """Client port -> list of (direction, segment), direction "in" toward the server."""
        found = {}
        with self.lock:
            for s in self.segments:
                if s.dport == port:
                    found.setdefault(s.sport, []).append(("in", s))
                elif s.sport == port:
                    found.setdefault(s.dport, []).append(("out", s))
        return found

    def exchanges(self, port):
        """Every HTTP request to the server port with the answer that followed it on the same
        connection: dicts with method, path, headers, status, response (bytes seen so far) and
        closed (the connection saw a FIN or RST)."""
        result = []
        for segments in self.connections(port).values():
            closed = any(s.flags & (FIN | RST) for _, s in segments)
            current = None
            for direction, s in segments:
                if direction == "in" and s.payload[:8].split(b" ")[0] in (
                        b"GET", b"POST", b"HEAD", b"PUT", b"DELETE", b"OPTIONS"):
                    head = s.payload.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
                    method, path = head[0].split(" ")[:2]
                    headers = {}
                    for line in head[1:]:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                    current = {"method": method, "path": path, "headers": headers,
                               "status": None, "response": b"", "closed": closed,
                               "time": s.time}
                    result.append(current)
                elif direction == "out" and current is not None and s.payload:
                    if current["status"] is None and s.payload.startswith(b"HTTP/"):
                        current["status"] = int(s.payload.split(b" ")[1])
                    current["response"] += s.payload
        return result
