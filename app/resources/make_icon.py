#!/usr/bin/env python3
"""Writes the application icon from its text picture.

The picture is 32 lines of 32 characters, top row first. Each character is a
hexadecimal digit, the index of a colour of the standard 16-colour Windows
palette (0 black, 1 maroon, 2 green, 3 olive, 4 navy, 5 purple, 6 teal,
7 silver, 8 grey, 9 red, A lime, B yellow, C blue, D fuchsia, E aqua,
F white), or '.' for a transparent pixel.

--ico writes a Windows icon with one 32x32 image of 16 colours; --png writes
the same picture as an RGBA PNG. The output depends on the picture only.
"""
import argparse
import struct
import sys
import zlib

SIZE = 32
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
TRANSPARENT = None


def read_picture(path):
    """Rows of palette indices (None for transparent), top row first."""
    with open(path, encoding="ascii") as picture:
        lines = picture.read().splitlines()
    if len(lines) != SIZE:
        sys.exit(f"{path}: {len(lines)} lines, expected {SIZE}")
    rows = []
    for number, line in enumerate(lines, 1):
        if len(line) != SIZE:
            sys.exit(f"{path}:{number}: {len(line)} characters, expected {SIZE}")
        try:
            rows.append([TRANSPARENT if c == "." else int(c, 16) for c in line])
        except ValueError:
            sys.exit(f"{path}:{number}: characters other than 0-9, A-F and '.'")
    return rows


def icon_image(rows):
    """BITMAPINFOHEADER, palette, 4-bit colour pixels and 1-bit mask, bottom row first."""
    colour = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        indices = [0 if i is TRANSPARENT else i for i in row]
        colour += bytes(indices[x] << 4 | indices[x + 1] for x in range(0, SIZE, 2))
        bits = 0
        for i in row:
            bits = bits << 1 | (i is TRANSPARENT)
        mask += bits.to_bytes(SIZE // 8, "big")  # rows of 32 bits need no padding
    header = struct.pack(
        "<IiiHHIIiiII",
        40,                       # biSize
        SIZE, 2 * SIZE,           # width; height of colour pixels and mask together
        1, 4,                     # planes, bits per pixel
        0,                        # BI_RGB
        len(colour) + len(mask),  # biSizeImage
        0, 0, 0, 0)               # resolution, colours used and important: all
    palette = b"".join(struct.pack("<BBBx", b, g, r) for r, g, b in PALETTE)
    return header + palette + colour + mask


def ico(rows):
    image = icon_image(rows)
    directory = struct.pack("<HHH", 0, 1, 1)  # reserved, icon, one image
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def png(rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        for i in row:
            raw += bytes((0, 0, 0, 0)) if i is TRANSPARENT else bytes(PALETTE[i] + (255,))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("picture")
    parser.add_argument("--ico")
    parser.add_argument("--png")
    args = parser.parse_args()
    rows = read_picture(args.picture)
    for path, write in ((args.ico, ico), (args.png, png)):
        if path:
            with open(path, "wb") as out:
                out.write(write(rows))


if __name__ == "__main__":
    main()
