#!/usr/bin/env python3
"""Draws the program's icon art and writes the icon set: PNGs of 32 and 128 pixels, a
double-density 128, the Windows icon group (16, 24, 32, 48, 64, 256; 32 bits a pixel, stored
as uncompressed bitmaps) and a macOS icon file. Run it again only when the art changes."""
import struct, zlib, math

def pixel(x, y, n):
    # A dark rounded square holding a teal diamond with a bright core.
    u, v = (x + 0.5) / n * 2 - 1, (y + 0.5) / n * 2 - 1
    r = 0.28
    dx, dy = max(abs(u) - (1 - r), 0), max(abs(v) - (1 - r), 0)
    if math.hypot(dx, dy) > r:
        return (0, 0, 0, 0)
    d = abs(u) + abs(v)
    if d < 0.22:
        return (236, 248, 255, 255)
    if d < 0.62:
        t = (d - 0.22) / 0.4
        return (int(40 + 30 * t), int(200 - 60 * t), int(190 - 40 * t), 255)
    if d < 0.70:
        return (20, 60, 70, 255)
    return (7, 11, 18, 255)

def rgba(n):
    return [pixel(x, y, n) for y in range(n) for x in range(n)]

def png(n):
    raw = b"".join(b"\0" + bytes(c for p in rgba(n)[y * n:(y + 1) * n] for c in p) for y in range(n))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

def dib(n):
    px = rgba(n)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for y in reversed(range(n)) for (r, g, b, a) in px[y * n:(y + 1) * n])
    row = ((n + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(n)):
        bits = bytearray(row)
        for x in range(n):
            if px[y * n + x][3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colour + bytes(mask)

def ico(sizes):
    images = [dib(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    return out + b"".join(images)

def icns(sizes):
    body = b""
    for code, n in sizes:
        data = png(n)
        body += code + struct.pack(">I", len(data) + 8) + data
    return b"icns" + struct.pack(">I", len(body) + 8) + body

open("32x32.png", "wb").write(png(32))
open("128x128.png", "wb").write(png(128))
open("128x128@2x.png", "wb").write(png(256))
open("icon.ico", "wb").write(ico([16, 24, 32, 48, 64, 256]))
open("icon.icns", "wb").write(icns([(b"ic07", 128), (b"ic08", 256), (b"ic09", 512)]))
