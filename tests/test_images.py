#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The image replies really decode.

Starts the daemon on a free loopback port, fetches the GIF, PNG, JPEG, icon
and Flash replies over a socket, and takes each body apart with the standard
library (PNG chunks and CRCs, inflated pixel data, GIF blocks and their LZW
stream, JPEG segments, icon directory and bitmap, Flash header and tags).
Then ImageMagick, a real decoder, must read the GIF, PNG, JPEG and icon as
1x1 images without a warning. Exit 77 (skipped) when ImageMagick cannot be
had; the standard-library checks have run by then.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nbdaemon import Daemon, SKIP, check, daemon_binary, failures  # noqa: E402

def fetch(port, path):
    """GET path; returns the whole reply, read to the server's end of stream."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: test\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return reply
            reply += chunk


def split_reply(name, reply, content_type):
    head, sep, body = reply.partition(b"\r\n\r\n")
    check(sep == b"\r\n\r\n", name + ": no empty line after the header")
    lines = head.split(b"\r\n")
    check(lines[0] == b"HTTP/1.1 200 OK", name + ": status line " + repr(lines[0]))
    fields = dict(line.split(b": ", 1) for line in lines[1:] if b": " in line)
    check(fields.get(b"Content-type") == content_type.encode(),
          name + ": Content-type " + repr(fields.get(b"Content-type")))
    check(fields.get(b"Content-length") == str(len(body)).encode(),
          name + ": Content-length %r for %d body bytes" % (fields.get(b"Content-length"), len(body)))
    return body


def check_png(body):
    check(body[:8] == b"\x89PNG\r\n\x1a\n", "png: signature")
    at, chunks = 8, []
    while at + 12 <= len(body):
        length, kind = struct.unpack(">I4s", body[at:at + 8])
        data = body[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", body[at + 8 + length:at + 12 + length])
        check(zlib.crc32(kind + data) == crc, "png: CRC of chunk " + repr(kind))
        chunks.append((kind, data))
        at += 12 + length
    check(at == len(body), "png: bytes after the last chunk")
    kinds = [k for k, _ in chunks]
    check(kinds == [b"IHDR", b"IDAT", b"IEND"], "png: chunks " + repr(kinds))
    if not kinds or kinds[0] != b"IHDR":
        return
    width, height, depth, colour, compression, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    check((width, height, depth, colour) == (1, 1, 8, 6),
          "png: IHDR %dx%d depth %d colour type %d" % (width, height, depth, colour))
    check((compression, filt, interlace) == (0, 0, 0), "png: IHDR methods")
    raw = zlib.decompress(b"".join(d for k, d in chunks if k == b"IDAT"))
    # One row: its filter byte, then R, G, B, A.
    check(raw == b"\x00\x00\x00\x00\x00", "png: pixel data " + raw.hex())
    check(len(raw) == 5 and raw[4] == 0, "png: pixel alpha is not 0")


def lzw_decode(data, min_code_size, pixels):
    """GIF LZW: codes packed from the least significant bit up."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    size = min_code_size + 1
    table = [[i] for i in range(clear)] + [[], []]
    out, prev = [], None
    bits, nbits, pos = 0, 0, 0
    while len(out) < pixels:
        while nbits < size and pos < len(data):
            bits |= data[pos] << nbits
            nbits += 8
            pos += 1
        if nbits < size:
            break
        code = bits & ((1 << size) - 1)
        bits >>= size
        nbits -= size
        if code == clear:
            table = table[:end + 1]
            size, prev = min_code_size + 1, None
            continue
        if code == end:
            break
        if code < len(table):
            entry = table[code]
            if prev is not None:
                table.append(prev + entry[:1])
        elif prev is not None and code == len(table):
            entry = prev + prev[:1]
            table.append(entry)
        else:
            raise ValueError("LZW code %d out of range" % code)
        out += entry
        prev = entry
        if len(table) == 1 << size and size < 12:
            size += 1
    return out


def check_gif(body):
    check(body[:6] == b"GIF89a", "gif: signature " + repr(body[:6]))
    width, height, packed = struct.unpack("<HHB", body[6:11])
    check((width, height) == (1, 1), "gif: screen %dx%d" % (width, height))
    at = 13
    palette = []
    if packed & 0x80:
        entries = 2 << (packed & 7)
        palette = [body[at + 3 * i:at + 3 * i + 3] for i in range(entries)]
        at += 3 * entries
    transparent, image = None, None
    while at < len(body):
        block = body[at]
        if block == 0x21:  # extension: label, then sub-blocks
            label = body[at + 1]
            at += 2
            sub = b""
            while body[at]:
                sub += body[at + 1:at + 1 + body[at]]
                at += 1 + body[at]
            at += 1
            if label == 0xF9:
                check(sub[0] & 1 == 1, "gif: transparency flag not set")
                transparent = sub[3]
        elif block == 0x2C:  # image descriptor, then LZW data
            left, top, w, h, flags = struct.unpack("<HHHHB", body[at + 1:at + 10])
            check((left, top, w, h) == (0, 0, 1, 1), "gif: image %d,%d %dx%d" % (left, top, w, h))
            check(flags & 0x80 == 0, "gif: local colour table")
            min_code_size = body[at + 10]
            at += 11
            data = b""
            while body[at]:
                data += body[at + 1:at + 1 + body[at]]
                at += 1 + body[at]
            at += 1
            image = lzw_decode(data, min_code_size, w * h)
        elif block == 0x3B:
            check(at == len(body) - 1, "gif: bytes after the trailer")
            break
        else:
            check(False, "gif: unknown block 0x%02X at %d" % (block, at))
            break
    check(transparent is not None, "gif: no graphic control extension")
    check(image is not None and len(image) == 1, "gif: pixels " + repr(image))
    if image and transparent is not None:
        check(image[0] == transparent, "gif: pixel index %d, transparent index %d" % (image[0], transparent))
        check(image[0] < len(palette), "gif: pixel index outside the colour table")


def check_jpeg(body):
    """Walks the segments: a baseline 1x1 frame, one scan, end of image."""
    check(body[:2] == b"\xff\xd8", "jpeg: start of image")
    at, markers = 2, []
    while at + 4 <= len(body) and body[at] == 0xFF:
        marker = body[at + 1]
        (length,) = struct.unpack(">H", body[at + 2:at + 4])
        segment = body[at + 4:at + 2 + length]
        markers.append(marker)
        if marker == 0xC0:
            precision, height, width, components = struct.unpack(">BHHB", segment[:6])
            check((precision, height, width, components) == (8, 1, 1, 1),
                  "jpeg: frame precision %d %dx%d, %d components" % (precision, width, height, components))
        at += 2 + length
        if marker == 0xDA:
            end = body.find(b"\xff\xd9", at)
            check(end == len(body) - 2, "jpeg: end of image not at the end")
            break
    check(0xC0 in markers, "jpeg: no baseline frame (SOF0)")
    check(not any(m in markers for m in (0xC1, 0xC2, 0xC3)), "jpeg: not baseline")
    check(markers.count(0xDA) == 1, "jpeg: scans " + repr(markers))


def check_ico(body):
    reserved, kind, count = struct.unpack("<HHH", body[:6])
    check((reserved, kind, count) == (0, 1, 1), "ico: header")
    w, h, colours, _, planes, bpp, size, offset = struct.unpack("<BBBBHHII", body[6:22])
    check((w, h, planes, bpp) == (1, 1, 1, 32), "ico: directory entry")
    check(offset + size == len(body), "ico: image size %d at %d in %d bytes" % (size, offset, len(body)))
    header = struct.unpack("<IiiHHI", body[offset:offset + 20])
    check(header == (40, 1, 2, 1, 32, 0), "ico: bitmap header " + repr(header))
    pixel = body[offset + 40:offset + 44]
    check(pixel[3] == 0, "ico: pixel alpha %d" % pixel[3])
    mask = body[offset + 44:offset + 48]
    check(len(mask) == 4 and mask[0] & 0x80, "ico: mask does not mark the pixel transparent")


def check_swf(body):
    check(body[:3] == b"FWS", "swf: signature")
    (length,) = struct.unpack("<I", body[4:8])
    check(length == len(body), "swf: file length %d for %d bytes" % (length, len(body)))
    nbits = body[8] >> 3
    bits = int.from_bytes(body[8:8 + (5 + 4 * nbits + 7) // 8], "big")
    total = 8 * ((5 + 4 * nbits + 7) // 8)
    rect = [(bits >> (total - 5 - nbits * (i + 1))) & ((1 << nbits) - 1) for i in range(4)]
    check(rect == [0, 20, 0, 20], "swf: frame rectangle " + repr(rect))
    at = 8 + (5 + 4 * nbits + 7) // 8
    rate, frames = struct.unpack("<HH", body[at:at + 4])
    check((rate, frames) == (0x0100, 1), "swf: rate %#x, %d frames" % (rate, frames))
    at += 4
    tags = []
    while at + 2 <= len(body):
        (code,) = struct.unpack("<H", body[at:at + 2])
        tag, size = code >> 6, code & 0x3F
        tags.append(tag)
        at += 2 + size
        if tag == 0:
            break
    check(tags == [9, 1, 0], "swf: tags " + repr(tags))
    check(at == len(body), "swf: bytes after the End tag")


def find_imagemagick():
    """identify and convert, installed from the distribution when missing
    and allowed."""
    if shutil.which("identify") is None and os.geteuid() == 0 and shutil.which("apt-get"):
        print("installing imagemagick")
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "imagemagick"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), timeout=400)
    tools = {}
    for tool in ("identify", "convert"):
        path = shutil.which(tool)
        if path is None:
            return None
        version = subprocess.run([path, "-version"], capture_output=True, timeout=30)
        if b"ImageMagick" not in version.stdout:
            return None
        tools[tool] = path
    return tools


def run_tool(args):
    result = subprocess.run(args, capture_output=True, timeout=60)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def check_with_imagemagick(tools, bodies, workdir):
    # The expected alpha of the one pixel: the JPEG has no alpha channel.
    alpha = {"gif": "0", "png": "0", "ico": "0", "jpg": "1"}
    for ext, fmt in (("gif", "gif"), ("png", "png"), ("jpg", "jpeg"), ("ico", "ico")):
        path = os.path.join(workdir, "pixel." + ext)
        with open(path, "wb") as f:
            f.write(bodies[ext])
        source = fmt + ":" + path
        rc, out, err = run_tool([tools["identify"], "-regard-warnings", "-verbose", source])
        check(rc == 0 and not err.strip(), "%s: identify -verbose failed (%d): %s" % (ext, rc, err.strip()))
        check("Geometry: 1x1+0+0" in out, ext + ": identify reports no 1x1 geometry")
        rc, out, err = run_tool([tools["identify"], "-regard-warnings", "-format",
                                 "%w %h %[fx:p{0,0}.a]", source])
        check(rc == 0 and out == "1 1 " + alpha[ext],
              "%s: identify says %r, want %r (%s)" % (ext, out, "1 1 " + alpha[ext], err.strip()))
        if ext == "jpg":
            check("Interlace: None" in run_tool([tools["identify"], "-verbose", source])[1],
                  "jpg: progressive, not baseline")
            rc, out, err = run_tool([tools["convert"], "-regard-warnings", source, "-format",
                                     "%[pixel:p{0,0}]", "info:"])
            check(rc == 0 and out.strip() != "" and not err.strip(),
                  "jpg: convert cannot read the pixel (%d): %r %s" % (rc, out, err.strip()))


def main():
    binary = daemon_binary()
    if binary is None:
        return SKIP

    daemon = Daemon(binary)
    try:
        replies = {
            "gif": ("/ads/pixel.gif", "image/gif", check_gif),
            "png": ("/ads/pixel.png", "image/png", check_png),
            "jpg": ("/ads/banner.jpg", "image/jpeg", check_jpeg),
            "ico": ("/favicon.ico", "image/x-icon", check_ico),
            "swf": ("/ads/movie.swf", "application/x-shockwave-flash", check_swf),
        }
        bodies = {}
        for ext, (path, content_type, checker) in replies.items():
            bodies[ext] = split_reply(ext, fetch(daemon.port, path), content_type)
            try:
                checker(bodies[ext])
            except (IndexError, struct.error, ValueError, zlib.error) as error:
                check(False, "%s: cannot be taken apart: %r" % (ext, error))
    finally:
        status = daemon.stop()
    check(status == 0, "daemon ended with status %r on SIGTERM" % status)
    check(b"exit on SIGTERM" in daemon.log, "no 'exit on SIGTERM' in the log")

    tools = find_imagemagick()
    if tools is not None:
        with tempfile.TemporaryDirectory() as workdir:
            check_with_imagemagick(tools, bodies, workdir)

    if failures:
        print("%d failed checks" % len(failures))
        return 1
    if tools is None:
        print("SKIP: ImageMagick (identify, convert) not available; "
              "the standard-library checks passed")
        return SKIP
    print("all image checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
