#!/usr/bin/env python3
"""Draws the launcher's default icon: a 256x256 RGBA PNG (an orb on an orbit, on a rounded tile).

Usage: make_icon.py OUT.png. Only the standard library (zlib) is used; the output is the same
bytes on every run, so the committed resources/icon.png can be regenerated and compared.
"""
import math
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4  # per axis, for anti-aliased edges


def rounded_tile(x, y):
    # Inside a square of side 232 centred in the image, corners of radius 48.
    half, radius = 116.0, 48.0
    dx = max(abs(x - 128.0) - (half - radius), 0.0)
    dy = max(abs(y - 128.0) - (half - radius), 0.0)
    return dx * dx + dy * dy <= radius * radius


def on_orbit(x, y):
    # A tilted ellipse drawn as a ring 10 pixels wide.
    angle = math.radians(-28)
    u = (x - 128.0) * math.cos(angle) - (y - 128.0) * math.sin(angle)
    v = (x - 128.0) * math.sin(angle) + (y - 128.0) * math.cos(angle)
    r = math.hypot(u / 92.0, v / 38.0)
    return abs(r - 1.0) * 50.0 <= 5.0


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(px, py):
    tile = orbit = orb = moon = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if rounded_tile(x, y):
                tile += 1
                if in_circle(x, y, 128, 128, 44):
                    orb += 1
                elif in_circle(x, y, 205, 87, 13):
                    moon += 1
                elif on_orbit(x, y) and not (y < 128 and in_circle(x, y, 128, 128, 52)):
                    orbit += 1
    total = SAMPLES * SAMPLES
    if tile == 0:
        return (0, 0, 0, 0)
    # Tile: a diagonal gradient from deep blue to teal.
    t = (px + py) / (2.0 * SIZE)
    base = (int(22 + 10 * t), int(40 + 110 * t), int(110 + 60 * t))
    # Orb: warm orange with a light from the upper left.
    shade = max(0.0, min(1.0, 1.0 - math.hypot(px - 110, py - 108) / 80.0))
    orb_colour = (int(230 + 25 * shade), int(120 + 100 * shade), int(40 + 120 * shade))
    colours = [(base, tile - orbit - orb - moon), ((240, 246, 255), orbit),
               (orb_colour, orb), ((255, 214, 120), moon)]
    rgb = [sum(c[i] * n for c, n in colours) // max(tile, 1) for i in range(3)]
    return (rgb[0], rgb[1], rgb[2], 255 * tile // total)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.png")
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))  # 8-bit RGBA
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
