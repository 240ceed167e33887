"""Draws the debug page's icon, debug/favicon.ico: a digitised pulse on a dark tile, at 16 and
32 pixels (PNG images inside one ICO file). Run it again after changing the drawing; the ICO is
committed, so building needs nothing of this.

Usage: draw_favicon.py [OUTPUT_ICO]
"""

from __future__ import annotations

import math
import struct
import sys
import zlib
from pathlib import Path

TILE = (22, 46, 79)
TRACE = (94, 214, 140)
BASELINE = (120, 140, 170)


def pulse(x: float) -> float:
    """A detector pulse, fast rise and slow decay, as a height in 0..1 at x in 0..1."""
    t = x - 0.25
    return 0.0 if t <= 0 else (1 - math.exp(-t / 0.03)) * math.exp(-t / 0.18) * 1.25


def draw(size: int) -> list[list[tuple[int, int, int, int]]]:
    pixels = [[(0, 0, 0, 0)] * size for _ in range(size)]
    corner = size // 5
    for y in range(size):
        for x in range(size):
            dx = max(corner - x, x - (size - 1 - corner), 0)
            dy = max(corner - y, y - (size - 1 - corner), 0)
            if dx * dx + dy * dy <= corner * corner:
                pixels[y][x] = (*TILE, 255)
    base = round(size * 0.78)
    for x in range(2, size - 2):
        pixels[base][x] = (*BASELINE, 255)
    thickness = max(1, size // 16)
    top, height = size * 0.16, size * 0.62
    previous = None
    for step in range(size * 8):
        x = 2 + step / (size * 8) * (size - 4)
        y = base - pulse((x - 2) / (size - 4)) * height
        y = max(top, y)
        point = (round(x), round(y))
        if point != previous:
            for ty in range(-(thickness // 2), thickness - thickness // 2):
                row = point[1] + ty
                if 0 <= row < size and 0 <= point[0] < size:
                    pixels[row][point[0]] = (*TRACE, 255)
            previous = point
    return pixels


def png(pixels: list[list[tuple[int, int, int, int]]]) -> bytes:
    size = len(pixels)
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in pixels)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images: list[tuple[int, bytes]]) -> bytes:
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                               offset + len(data))
        data += image
    return directory + entries + data


def main(output: str = str(Path(__file__).parent / "debug" / "favicon.ico")) -> None:
    Path(output).write_bytes(ico([(size, png(draw(size))) for size in (16, 32)]))


if __name__ == "__main__":
    main(*sys.argv[1:])
