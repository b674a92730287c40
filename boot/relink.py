#!/usr/bin/env python3
"""Relinks Haxe's Flash output into the boot movie.

Haxe makes its own boot class the document class (so `VintroLan` would only run as that class's
child), names the ABC block after it and writes a recursion limit of 256. The projector gives the
document class the stage and the load parameters directly, so the movie keeps Haxe's compiled ABC
and nothing else, and gets the header and tags it needs written around it:

    FileAttributes 0x09, ScriptLimits 1000/60, SetBackgroundColor, FrameLabel "VintroLan",
    DoABC "frame1" (lazy), SymbolClass 0 -> "VintroLan", ShowFrame, End

usage: relink.py <haxe output .swf> <boot .swf> [document class, default VintroLan]
"""
import os
import struct
import sys
import zlib

DOCUMENT_CLASS = "VintroLan"
STAGE_TWIPS = (1024 * 20, 768 * 20)
FRAME_RATE = 60
BACKGROUND = (0x15, 0x15, 0x15)
FILE_ATTRIBUTES = 0x09  # ActionScript 3 and network access; no direct blit, GPU or metadata
MAX_RECURSION = 1000
SCRIPT_TIMEOUT_SECONDS = 60
SWF_VERSION = 42
ABC_LAZY_INITIALIZE = 1

TAG_END, TAG_SHOW_FRAME, TAG_BACKGROUND, TAG_FRAME_LABEL = 0, 1, 9, 43
TAG_SCRIPT_LIMITS, TAG_FILE_ATTRIBUTES, TAG_SYMBOL_CLASS, TAG_DO_ABC, TAG_DO_ABC_DEFINE = 65, 69, 76, 82, 72


def fail(message):
    sys.exit("relink: " + message)


def read_tags(swf):
    """Yields (code, body) of every tag of an uncompressed or zlib-compressed SWF file."""
    if len(swf) < 8 or swf[1:3] != b"WS":
        fail("not a SWF file")
    if swf[:1] == b"C":
        body = zlib.decompress(swf[8:])
    elif swf[:1] == b"F":
        body = swf[8:]
    else:
        fail("unsupported SWF compression %r" % swf[:1])
    rect_bits = body[0] >> 3
    pos = (5 + 4 * rect_bits + 7) // 8 + 4  # frame rectangle, rate, count
    while pos < len(body):
        if pos + 2 > len(body):
            fail("truncated tag header")
        code_and_length, = struct.unpack_from("<H", body, pos)
        pos += 2
        code, length = code_and_length >> 6, code_and_length & 0x3F
        if length == 0x3F:
            length, = struct.unpack_from("<I", body, pos)
            pos += 4
        if pos + length > len(body):
            fail("tag %d runs past the end of the file" % code)
        yield code, body[pos:pos + length]
        pos += length
        if code == TAG_END:
            return


def abc_of(swf):
    """The one ABC block of Haxe's output, without the DoABC flags and name."""
    blocks = []
    for code, body in read_tags(swf):
        if code == TAG_DO_ABC:
            name_end = body.index(b"\0", 4)
            blocks.append(body[name_end + 1:])
        elif code == TAG_DO_ABC_DEFINE:
            blocks.append(body)
    if len(blocks) != 1:
        fail("expected one ABC block, found %d" % len(blocks))
    return blocks[0]


def tag(code, body):
    # DoABC always takes the long form, as Flash tools write it; short form where it fits otherwise.
    if len(body) < 0x3F and code != TAG_DO_ABC:
        return struct.pack("<H", code << 6 | len(body)) + body
    return struct.pack("<HI", code << 6 | 0x3F, len(body)) + body


def rect(x_max, y_max):
    """A RECT record from 0 to the given twips, with the fewest bits that hold them."""
    bits = max(x_max.bit_length(), y_max.bit_length()) + 1  # signed fields
    value = bits
    for field in (0, x_max, 0, y_max):
        value = value << bits | field
    total = 5 + 4 * bits
    padded = (total + 7) // 8 * 8
    return (value << (padded - total)).to_bytes(padded // 8, "big")


def relink(abc, document_class=DOCUMENT_CLASS):
    name = document_class.encode() + b"\0"
    tags = b"".join([
        tag(TAG_FILE_ATTRIBUTES, struct.pack("<I", FILE_ATTRIBUTES)),
        tag(TAG_SCRIPT_LIMITS, struct.pack("<HH", MAX_RECURSION, SCRIPT_TIMEOUT_SECONDS)),
        tag(TAG_BACKGROUND, bytes(BACKGROUND)),
        tag(TAG_FRAME_LABEL, name),
        tag(TAG_DO_ABC, struct.pack("<I", ABC_LAZY_INITIALIZE) + b"frame1\0" + abc),
        tag(TAG_SYMBOL_CLASS, struct.pack("<HH", 1, 0) + name),
        tag(TAG_SHOW_FRAME, b""),
        tag(TAG_END, b""),
    ])
    body = rect(*STAGE_TWIPS) + struct.pack("<HH", FRAME_RATE << 8, 1) + tags
    length = 8 + len(body)
    return b"CWS" + bytes([SWF_VERSION]) + struct.pack("<I", length) + zlib.compress(body, 9)


def main():
    if len(sys.argv) not in (3, 4):
        fail("usage: relink.py <haxe output .swf> <boot .swf> [document class]")
    with open(sys.argv[1], "rb") as source:
        movie = relink(abc_of(source.read()), *sys.argv[3:])
    # Written under a temporary name first so that a failed run never leaves a half movie behind.
    temporary = sys.argv[2] + ".tmp"
    with open(temporary, "wb") as target:
        target.write(movie)
    os.replace(temporary, sys.argv[2])


if __name__ == "__main__":
    main()
