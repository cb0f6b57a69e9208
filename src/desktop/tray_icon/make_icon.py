#!/usr/bin/python3
"""Draws the tray icon (a data logger showing a live chart) and writes it as tervano.ico.

The container is an ICO with one entry (32 bits per pixel, size fields 0) whose image data is a
500 x 399 RGBA PNG; the file is padded with a PNG text chunk to exactly ICO_SIZE bytes, the size the
tray code and its tests expect. Only the standard library is used, so the icon can be redrawn on
any build machine:  /usr/bin/python3 make_icon.py [output.ico]
"""

import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 500, 399
ICO_SIZE = 6910
ICO_HEADER_SIZE = 6 + 16  # ICONDIR + one ICONDIRENTRY

BODY = (38, 58, 79)
BODY_EDGE = (88, 122, 150)
SCREEN = (14, 30, 26)
GRID = (34, 66, 56)
TRACE = (72, 222, 128)
KNOB = (236, 150, 48)
KEY = (150, 170, 186)
LED = (96, 240, 120)
PLUG = (120, 132, 142)

# The chart on the screen: a measured curve in screen coordinates.
TRACE_POINTS = [(92, 222), (140, 206), (178, 150), (214, 176), (252, 118), (296, 160), (334, 132),
                (372, 170), (408, 104)]


# Edge pixels take one of three coverage steps: smooth enough at tray size, and the repeated
# values keep the compressed image well inside the fixed file size (full steps need twice the room).
EDGE_STEPS = 3


def coverage(distance):
    """Anti-aliased coverage of a pixel whose centre lies `distance` outside an edge (negative: inside)."""
    return round(min(1.0, max(0.0, 0.5 - distance)) * EDGE_STEPS) / EDGE_STEPS


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Signed distance from (x, y) to a rectangle with rounded corners of radius r."""
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return math.hypot(x - cx, y - cy) - r


def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def segment(x, y, a, b, half_width):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy) - half_width


def polyline(x, y, points, half_width):
    return min(segment(x, y, points[i], points[i + 1], half_width) for i in range(len(points) - 1))


def over(dst, colour, alpha):
    """Paints `colour` with opacity `alpha` over the (not premultiplied) RGBA pixel dst."""
    if alpha <= 0.0:
        return dst
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    mix = lambda c_src, c_dst: (c_src * alpha + c_dst * a * (1.0 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def pixel(px, py):
    x, y = px + 0.5, py + 0.5
    p = (0.0, 0.0, 0.0, 0.0)
    # Cable stub on the right: the device is a USB logger.
    p = over(p, PLUG, coverage(rounded_rect(x, y, 440, 172, 499, 226, 10)))
    # Housing with a lighter rim.
    p = over(p, BODY_EDGE, coverage(rounded_rect(x, y, 18, 24, 462, 378, 54)))
    p = over(p, BODY, coverage(rounded_rect(x, y, 30, 36, 450, 366, 44)))
    # Screen with a coarse grid and the curve.
    d_screen = rounded_rect(x, y, 66, 70, 422, 262, 18)
    p = over(p, SCREEN, coverage(d_screen))
    if d_screen < -2:
        for gx in range(110, 422, 60):
            p = over(p, GRID, coverage(abs(x - gx) - 1.5))
        for gy in range(110, 262, 50):
            p = over(p, GRID, coverage(abs(y - gy) - 1.5))
        p = over(p, TRACE, coverage(polyline(x, y, TRACE_POINTS, 7.0)))
    # Keys, the selector knob and the status light.
    p = over(p, KEY, coverage(rounded_rect(x, y, 80, 298, 150, 336, 12)))
    p = over(p, KEY, coverage(rounded_rect(x, y, 168, 298, 238, 336, 12)))
    p = over(p, KNOB, coverage(circle(x, y, 330, 317, 30)))
    p = over(p, BODY, coverage(segment(x, y, (330, 317), (346, 297), 4.5)))
    p = over(p, LED, coverage(circle(x, y, 402, 317, 13)))
    r, g, b, a = p
    return bytes((round(r), round(g), round(b), round(a * 255)))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(rows, text_padding):
    raw = bytearray()
    for row in rows:
        # Flat areas and few edge values: unfiltered rows compress best here (tried: the other four
        # filters, fixed or chosen per row, give 20-70 % more).
        raw += b"\0" + row
    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if text_padding is not None:
        out += chunk(b"tEXt", b"Comment\0" + text_padding)
    return out + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def ico(image):
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), ICO_HEADER_SIZE)
    return header + entry + image


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else "tervano.ico"
    rows = [b"".join(pixel(x, y) for x in range(WIDTH)) for y in range(HEIGHT)]
    bare = png(rows, None)
    comment = b"KVO Tervano: a data logger with a live chart."
    text_chunk_overhead = 12 + len(b"Comment\0")
    room = ICO_SIZE - ICO_HEADER_SIZE - len(bare) - text_chunk_overhead
    if room < len(comment):
        sys.exit(f"the drawing compresses to {len(bare)} bytes: too large for a {ICO_SIZE}-byte icon")
    image = png(rows, comment + b" " * (room - len(comment)))
    data = ico(image)
    assert len(data) == ICO_SIZE
    with open(out_path, "wb") as f:
        f.write(data)
    print(f"{out_path}: {len(data)} bytes, PNG {WIDTH}x{HEIGHT} of {len(image)} bytes")


if __name__ == "__main__":
    main()
