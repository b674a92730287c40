#!/usr/bin/env python3
"""Writes the HTTP fuzz target's seed inputs into a folder.

Each seed is one connection's bytes behind a byte that picks the server (see http_fuzz.cpp): "P"
the panel in state "ready", "R" the panel in state "failed", "A" the asset server. "@HOST@" and
"@PREFIX@" stand for the listener's address and the page prefix. The seeds are what browsers, the
page's script and the game's player send, and the framings a hostile local client tries; they are
generated rather than committed: the script is the seed corpus.
"""

import os
import sys

PANEL, FAILED, ASSET = b"P", b"R", b"A"


def request(method, target, headers=(), body=b"", host=b"@HOST@", version=b"HTTP/1.1"):
    out = method + b" " + target + b" " + version + b"\r\n"
    if host is not None:
        out += b"Host: " + host + b"\r\n"
    for name, value in headers:
        out += name + b": " + value + b"\r\n"
    return out + b"\r\n" + body


def page(name, headers=(), method=b"GET", **kw):
    return request(method, b"@PREFIX@" + name, headers, **kw)


COMMAND = [(b"Origin", b"http://@HOST@"), (b"X-Merva-Launcher", b"1")]
SMUGGLED = page(b"state")


def chunked(*parts):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts) + b"0\r\n\r\n"


def panel_seeds():
    yield "state", page(b"state")
    yield "state-head", page(b"state", method=b"HEAD")
    yield "index", page(b"")
    yield "index-redirect", page(b"index.html")
    yield "script", page(b"launcher.js", [(b"Accept-Encoding", b"gzip, br")])
    yield "image-range", page(b"map.jpg", [(b"Range", b"bytes=0-99")])
    yield "image-ranges", page(b"map.jpg", [(b"Range", b"bytes=0-9,20-29,-5")])
    yield "image-range-416", page(b"map.jpg", [(b"Range", b"bytes=999999999-")])
    yield "conditionals", page(b"launcher.css", [
        (b"If-None-Match", b'"x", W/"y", *'),
        (b"If-Modified-Since", b"Thu, 01 Jan 1970 00:00:00 GMT"),
        (b"If-Range", b'"x"'),
        (b"Range", b"bytes=1-2")])
    yield "if-match", page(b"launcher.css", [
        (b"If-Match", b'"nope"'), (b"If-Unmodified-Since", b"Sat, 01 Jan 2000 00:00:00 GMT")])
    yield "escapes", page(b"launcher%2ecss?v=1&x=%zz")
    yield "bad-escape", page(b"launcher%2")
    yield "dot-segments", page(b"ui/../launcher.js/./")
    yield "missing", page(b"nothing-here")
    yield "window-events", page(b"window-events", [(b"Accept", b"text/event-stream")])
    yield "play", page(b"play", COMMAND + [(b"Content-Length", b"0")], method=b"POST")
    yield "play-forbidden", page(b"play", [(b"Origin", b"http://localhost")], method=b"POST")
    yield "play-get", page(b"play", COMMAND)
    yield "put-state", page(b"state", method=b"PUT")
    yield "wrong-host", page(b"state", host=b"localhost")
    yield "no-host", page(b"state", host=None)
    yield "two-hosts", page(b"state", [(b"Host", b"@HOST@")])
    yield "absolute-form", request(b"GET", b"http://@HOST@@PREFIX@state", host=b"elsewhere")
    yield "absolute-query", request(b"GET", b"HTTPS://@HOST@?a=b", host=None)
    yield "asterisk", request(b"OPTIONS", b"*")
    yield "http10", (page(b"state", [(b"Connection", b"keep-alive")], version=b"HTTP/1.0")
                     + page(b"state"))
    yield "pipelined", (page(b"state") + page(b"launcher.css", method=b"HEAD")
                        + page(b"map.jpg", [(b"Range", b"bytes=5-9")])
                        + page(b"state", [(b"Connection", b"close")]))
    yield "chunked-body", page(b"play", COMMAND + [(b"Transfer-Encoding", b"chunked")],
                               method=b"POST", body=chunked(b"hello", b"world")) + SMUGGLED
    yield "chunk-extensions", page(
        b"state", [(b"Transfer-Encoding", b"chunked")], method=b"POST",
        body=b"5;a=b;c\r\nhello\r\n0\r\nTrailer: x\r\n\r\n") + SMUGGLED
    yield "content-length-body", page(b"play", COMMAND + [(b"Content-Length", b"5")],
                                      method=b"POST", body=b"hello") + SMUGGLED
    yield "expect-continue", page(
        b"play", COMMAND + [(b"Content-Length", b"5"), (b"Expect", b"100-continue")],
        method=b"POST", body=b"hello") + SMUGGLED
    yield "body-cut-short", page(b"state", [(b"Content-Length", b"100000")], method=b"POST",
                                 body=b"abc")
    # Codings that do not end in chunked, and any coding in HTTP/1.0: the body must never be taken
    # for the next request.
    for name, coding in [("gzip", b"gzip"), ("identity", b"identity"),
                         ("xchunked", b"xchunked"), ("chunked-identity", b"chunked, identity"),
                         ("gzip-chunked", b"gzip, chunked"),
                         ("chunked-chunked", b"chunked, chunked")]:
        yield "te-" + name, page(b"state", [(b"Transfer-Encoding", coding)], method=b"POST",
                                 body=SMUGGLED) + SMUGGLED
    yield "te-http10", page(b"state", [(b"Transfer-Encoding", b"chunked")], method=b"POST",
                            version=b"HTTP/1.0", body=chunked(b"x")) + SMUGGLED
    yield "te-and-length", page(
        b"state", [(b"Content-Length", b"3"), (b"Transfer-Encoding", b"chunked")],
        method=b"POST", body=chunked(b"abc")) + SMUGGLED
    yield "two-lengths", page(b"state", [(b"Content-Length", b"3"), (b"Content-Length", b"4")],
                              method=b"POST", body=b"abcd") + SMUGGLED
    yield "folded-field", b"GET @PREFIX@state HTTP/1.1\r\nHost: @HOST@\r\nX-A: a\r\n b\r\n\r\n"
    yield "bare-lf", b"GET @PREFIX@state HTTP/1.1\nHost: @HOST@\n\n"
    # Long fields, each under the 16-bit field size Beast keeps, together well over a 64 KiB header.
    yield "long-field", page(b"state", [(b"Cookie", b"c=" + b"x" * 60000)])
    yield "long-fields", page(b"state", [(b"X-Pad-%d" % i, b"y" * 30000) for i in range(4)])
    yield "many-fields", page(b"state", [(b"X-%d" % i, b"v") for i in range(2000)])
    yield "long-target", page(b"state?" + b"q" * 60000)
    # A chunk-size line that never ends, behind a request the handler answers without its body.
    yield "endless-chunk-line", page(b"state", [(b"Transfer-Encoding", b"chunked")],
                                     method=b"POST", body=b"1;" + b"a" * 100000)


def failed_seeds():
    yield "retry", (page(b"retry", COMMAND + [(b"Content-Length", b"0")], method=b"POST")
                    + page(b"state"))
    yield "retry-forbidden", page(b"retry", [(b"Origin", b"http://@HOST@")], method=b"POST")
    yield "play-when-failed", page(b"play", COMMAND, method=b"POST")


def asset_seeds():
    def get(target, headers=(), method=b"GET", **kw):
        return request(method, target, headers, **kw)

    yield "entry", get(b"/a.png")
    yield "entry-resources", get(b"/resources/a.png", [(b"Connection", b"keep-alive")])
    yield "entry-escaped", get(b"//resources/a%20b.png")
    yield "entry-sniffed", get(b"/noext")
    yield "entry-nested", get(b"/resources/data/config.xml?lang=ru")
    yield "movie", get(b"/lan.swf", [(b"Referer", b"app:/lan.swf"),
                                     (b"x-flash-version", b"32,0,0,465")])
    yield "big", get(b"/big.bin")
    yield "big-head", get(b"/big.bin", method=b"HEAD")
    yield "big-range", get(b"/big.bin", [(b"Range", b"bytes=100-19999")])
    yield "big-ranges", get(b"/big.bin", [(b"Range", b"bytes=0-0,9000-17999,-100")])
    yield "range-suffix", get(b"/a.png", [(b"Range", b"bytes=-1")])
    yield "range-bad", get(b"/a.png", [(b"Range", b"bytes=5-1")])
    yield "range-if-range", get(b"/a.png", [(b"Range", b"bytes=0-9"),
                                            (b"If-Range", b"Thu, 01 Jan 1970 00:00:00 GMT")])
    yield "conditionals", get(b"/noext", [(b"If-None-Match", b"*"), (b"If-Match", b'"a"')])
    yield "forwarded", get(b"/missing.swf?x=1", [
        (b"Accept-Encoding", b"gzip"), (b"Connection", b"X-Hop"), (b"X-Hop", b"1"),
        (b"X-Forwarded-For", b"1.2.3.4")])
    yield "forwarded-head", get(b"/missing.swf", method=b"HEAD")
    yield "forwarded-body", (get(b"/missing", [(b"Content-Length", b"5")], body=b"hello")
                             + get(b"/a.png"))
    yield "forwarded-chunked", get(
        b"/missing", [(b"Transfer-Encoding", b"chunked"), (b"Expect", b"100-continue")],
        body=chunked(b"hello")) + get(b"/a.png")
    yield "post", (get(b"/a.png", [(b"Content-Length", b"3")], method=b"POST", body=b"abc")
                   + get(b"/a.png"))
    yield "lower-case-method", get(b"/a.png", method=b"get")
    yield "absolute-form", get(b"http://@HOST@/resources/a.png", host=None)
    yield "pipelined", (get(b"/a.png") + get(b"/big.bin", [(b"Range", b"bytes=0-10")])
                        + get(b"/missing") + get(b"/noext", method=b"HEAD"))
    yield "te-gzip", (get(b"/a.png", [(b"Transfer-Encoding", b"gzip")], body=get(b"/big.bin"))
                      + get(b"/a.png"))
    yield "long-cookie", get(b"/a.png", [(b"Cookie", b"k=" + b"z" * 60000)])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds_http.py FOLDER")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for selector, prefix, seeds in [(PANEL, "panel", panel_seeds()),
                                    (FAILED, "failed", failed_seeds()),
                                    (ASSET, "asset", asset_seeds())]:
        for name, data in seeds:
            with open(os.path.join(folder, prefix + "-" + name), "wb") as f:
                f.write(selector + data)


if __name__ == "__main__":
    main()
