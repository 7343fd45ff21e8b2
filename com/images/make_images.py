#!/usr/bin/env python3
"""Writes the control's bitmaps: the toolbox one drawn below (one character a pixel) and
the design-time picture computed in design_picture().

    python3 com/images/make_images.py    # rewrites com/images/*.bmp

The README's picture of the control is not made here: the container test draws the
control into a PNG, and scripts/screenshots copies it to docs/.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# 16 x 15, 16 colours: a disc with a note.
TOOLBOX = [
    "................",
    ".....######.....",
    "...##oooooo##...",
    "..#oooooooooo#..",
    ".#ooooo..oooo#..",
    ".#oooo.##.ooo#..",
    "#ooooo.##.oooo#.",
    "#oooooo..ooooo#.",
    "#oooooooooooo.#.",
    ".#oooooooooo..#.",
    ".#ooooooooo.n.#.",
    "..#ooooooo..n...",
    "...##oooo..nnn..",
    ".....######nnn..",
    "................",
]
PALETTE = {".": (192, 192, 192), "#": (0, 0, 0), "o": (255, 255, 255), "n": (0, 0, 128)}


def bmp_4bpp(rows, colours):
    names = list(colours)
    width, height = len(rows[0]), len(rows)
    stride = ((width * 4 + 31) // 32) * 4
    pixels = b""
    for row in reversed(rows):
        line = bytearray(stride)
        for x, ch in enumerate(row):
            index = names.index(ch)
            line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        pixels += bytes(line)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in (colours[n] for n in names))
    palette += b"\0\0\0\0" * (16 - len(names))
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(pixels), 2835, 2835, 16, 0)
    offset = 14 + len(header) + len(palette)
    return struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset) + header + palette + pixels


def design_picture():
    """58 x 40, 256 colours: a silver disc with a rainbow sheen and a note, on a panel."""
    import colorsys
    import math
    width, height = 58, 40
    palette = [(212, 208, 200), (64, 64, 64), (0, 0, 0), (255, 255, 255), (0, 0, 128)]
    sheen = []
    for i in range(200):  # hues for the disc's sheen, lighter towards the rim
        r, g, b = colorsys.hsv_to_rgb(i / 200.0, 0.35, 0.95)
        sheen.append((int(r * 255), int(g * 255), int(b * 255)))
    palette += sheen
    palette += [(0, 0, 0)] * (256 - len(palette))
    cx, cy, radius, hole = 20, 20, 17, 4
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            d = math.hypot(x - cx, y - cy)
            index = 0
            if x in (0, width - 1) or y in (0, height - 1):
                index = 1  # the panel's frame
            elif d <= radius and d > radius - 1:
                index = 1
            elif hole < d < radius:
                angle = (math.atan2(y - cy, x - cx) + math.pi) / (2 * math.pi)
                index = 5 + int(angle * 199)
            elif d <= hole:
                index = 0 if d < hole - 1 else 1
            row.append(index)
        rows.append(row)
    # The note: a stem and a head at the right.
    for y in range(8, 28):
        rows[y][48] = 4
        rows[y][49] = 4
    for y in range(8, 12):
        for x in range(49, 55):
            rows[y][x] = 4
    for y in range(26, 32):
        for x in range(42, 50):
            if math.hypot(x - 45.5, (y - 28.5) * 1.3) <= 3.6:
                rows[y][x] = 4
    return rows, palette


def bmp_8bpp(rows, palette):
    width, height = len(rows[0]), len(rows)
    stride = ((width * 8 + 31) // 32) * 4
    pixels = b"".join(bytes(row) + b"\0" * (stride - width) for row in reversed(rows))
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    offset = 14 + len(header) + len(colours)
    return struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset) + header + colours + pixels


if __name__ == "__main__":
    with open(os.path.join(HERE, "toolbox.bmp"), "wb") as f:
        f.write(bmp_4bpp(TOOLBOX, PALETTE))
    rows, palette = design_picture()
    with open(os.path.join(HERE, "picture.bmp"), "wb") as f:
        f.write(bmp_8bpp(rows, palette))
