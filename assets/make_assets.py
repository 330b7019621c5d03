#!/usr/bin/env python3
"""Draws the agent's own images: tray_icon.png (64 x 64) and logo.png (256 x 256), a round mark
in the primary colour (#334398) with a white receipt on it; and installer_side.bmp (164 x 314),
the setup's welcome and finish pages' side picture: the same mark in white on the primary colour.
Writes plain RGBA PNGs with zlib and a 24-bit BMP, no imaging library needed. Run from this
folder: python3 make_assets.py"""
import math
import struct
import zlib

PRIMARY = (0x33, 0x43, 0x98)
WHITE = (255, 255, 255)
SS = 4  # samples per pixel side


def coverage(size, inside):
    """Fraction of each pixel covered by `inside(x, y)` (coordinates in 0..1)."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) / size
                    y = (py + (sy + 0.5) / SS) / size
                    hits += inside(x, y)
            row.append(hits / (SS * SS))
        rows.append(row)
    return rows


def in_circle(x, y):
    return math.hypot(x - 0.5, y - 0.5) <= 0.46


def in_receipt(x, y):
    # A paper slip with a zigzag tear at the bottom and three printed lines cut out of it.
    if not (0.32 <= x <= 0.68 and 0.22 <= y <= 0.78):
        return False
    tooth = 0.06
    phase = ((x - 0.32) / tooth) % 1.0
    edge = 0.78 - 0.05 * (1 - abs(2 * phase - 1))
    if y > edge:
        return False
    for top in (0.32, 0.42, 0.52):
        if top <= y <= top + 0.04 and 0.38 <= x <= (0.62 if top != 0.52 else 0.54):
            return False
    return True


def image(size):
    circle = coverage(size, in_circle)
    paper = coverage(size, lambda x, y: in_circle(x, y) and in_receipt(x, y))
    pixels = []
    for y in range(size):
        row = bytearray([0])  # filter type 0
        for x in range(size):
            a = circle[y][x]
            p = paper[y][x] / a if a else 0.0
            rgb = [round(PRIMARY[i] * (1 - p) + WHITE[i] * p) for i in range(3)]
            row += bytes(rgb + [round(255 * a)])
        pixels.append(bytes(row))
    return b"".join(pixels)


def png(path, size):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(image(size), 9)) + chunk(b"IEND", b""))


def side_picture(path, width=164, height=314, mark=124, top=48):
    """The mark with its colours swapped (a white disc, the receipt in the primary colour),
    centred across the width near the top, on the primary colour: NSIS's side picture size."""
    left = (width - mark) // 2
    circle = coverage(mark, in_circle)
    paper = coverage(mark, lambda x, y: in_circle(x, y) and in_receipt(x, y))
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            mx, my = x - left, y - top
            c = circle[my][mx] if 0 <= mx < mark and 0 <= my < mark else 0.0
            p = paper[my][mx] if 0 <= mx < mark and 0 <= my < mark else 0.0
            white = c - p  # the disc without the receipt
            rgb = [round(PRIMARY[i] * (1 - white) + WHITE[i] * white) for i in range(3)]
            row += bytes(reversed(rgb))  # BMP pixels are blue, green, red
        row += b"\0" * (-len(row) % 4)
        rows.append(bytes(row))
    data = b"".join(reversed(rows))  # bottom row first
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + info + data)


if __name__ == "__main__":
    png("tray_icon.png", 64)
    png("logo.png", 256)
    side_picture("installer_side.bmp")
