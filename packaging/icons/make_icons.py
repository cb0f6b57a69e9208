#!/usr/bin/python3
"""Renders the tray icon's drawing as the square PNG icons of the desktop entry (hicolor theme).

The drawing itself lives in src/desktop/tray_icon/make_icon.py, so the tray and the application menu
show the same logger; this script only scales it. The 500 x 399 design is centred in a square and
each output pixel averages a grid of samples of it, enough that the thin chart trace stays visible
at 32 pixels. Only the standard library is used:

    /usr/bin/python3 packaging/icons/make_icons.py [output-dir]

writes <output-dir>/<size>x<size>/tervano.png for every size in SIZES (default: next to this script).
"""

import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DESIGN_DIR = os.path.join(HERE, "..", "..", "src", "desktop", "tray_icon")

SIZES = (32, 48, 128, 256)

# Per axis, at least this many samples for each output pixel and at most MAX_SAMPLES: at 32 pixels
# one output pixel covers about 16 x 16 design units, and 8 x 8 samples already give smooth edges.
MIN_SAMPLES = 2
MAX_SAMPLES = 8

sys.dont_write_bytecode = True  # no __pycache__ next to the tray sources
sys.path.insert(0, DESIGN_DIR)
import make_icon  # noqa: E402  (the drawing: make_icon.pixel, WIDTH, HEIGHT, chunk)


def design_sample(x, y):
    """The design's premultiplied RGBA at design coordinates (x, y), transparent outside it."""
    if x < 0 or y < 0 or x >= make_icon.WIDTH or y >= make_icon.HEIGHT:
        return (0.0, 0.0, 0.0, 0.0)
    # pixel() takes the top-left corner of a unit cell and samples its centre.
    r, g, b, a = make_icon.pixel(x - 0.5, y - 0.5)
    alpha = a / 255.0
    return (r * alpha, g * alpha, b * alpha, alpha)


def render(size):
    """Rows of 8-bit RGBA for a size x size icon."""
    side = max(make_icon.WIDTH, make_icon.HEIGHT)
    scale = side / size  # design units per output pixel
    left = (side - make_icon.WIDTH) / 2.0
    top = (side - make_icon.HEIGHT) / 2.0
    n = min(MAX_SAMPLES, max(MIN_SAMPLES, math.ceil(scale)))
    offsets = [(i + 0.5) / n for i in range(n)]
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for oy in offsets:
                for ox in offsets:
                    s = design_sample((px + ox) * scale - left, (py + oy) * scale - top)
                    for k in range(4):
                        acc[k] += s[k]
            count = n * n
            alpha = acc[3] / count
            if alpha <= 0.0:
                row += b"\0\0\0\0"
                continue
            row += bytes(min(255, round(acc[k] / count / alpha)) for k in range(3))
            row.append(round(alpha * 255))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    raw = b"".join(b"\0" + row for row in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + make_icon.chunk(b"IHDR", ihdr) +
            make_icon.chunk(b"IDAT", zlib.compress(raw, 9)) + make_icon.chunk(b"IEND", b""))


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else HERE
    for size in SIZES:
        path = os.path.join(out_dir, f"{size}x{size}", "tervano.png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = png(size, render(size))
        with open(path, "wb") as f:
            f.write(data)
        print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
