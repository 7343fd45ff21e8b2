#!/usr/bin/env python3
"""Writes the control's bitmaps from the pictures drawn below (one character a pixel).

    python3 com/images/make_images.py    # rewrites com/images/*.bmp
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


if __name__ == "__main__":
    with open(os.path.join(HERE, "toolbox.bmp"), "wb") as f:
        f.write(bmp_4bpp(TOOLBOX, PALETTE))
