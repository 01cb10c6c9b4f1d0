#!/usr/bin/env python3
"""Draws the utility's artwork: the application icon (dravik.ico, 16 and 32 pixels) and the strip
along the bottom of the dialogs (strip.bmp). Standard library only.

usage: make_artwork.py OUTPUT_DIRECTORY
"""
import math
import os
import struct
import sys

NAVY = (18, 38, 74)
TEAL = (0, 140, 150)
ORANGE = (240, 140, 30)
WHITE = (250, 250, 250)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def icon_pixels(size):
    """RGBA rows, top row first: a rounded tile with a white 'D' ring and an orange core."""
    rows = []
    s = float(size)
    radius = s * 0.22
    for y in range(size):
        row = []
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            # rounded-square coverage
            dx = max(radius - px, 0.0, px - (s - radius))
            dy = max(radius - py, 0.0, py - (s - radius))
            inside = radius - math.hypot(dx, dy) if (dx or dy) else radius
            alpha = max(0.0, min(1.0, inside + 0.5))
            colour = mix(NAVY, TEAL, (px + py) / (2 * s))
            # the letter: a vertical bar and a half ring around the centre
            cx, cy = s * 0.42, s * 0.5
            r = math.hypot(px - cx, py - cy)
            ring_outer, ring_inner = s * 0.34, s * 0.22
            bar = s * 0.24 <= px <= s * 0.34 and s * 0.16 <= py <= s * 0.84
            ring = px >= cx and ring_inner <= r <= ring_outer
            top_bottom = s * 0.24 <= px <= cx and (abs(py - (cy - (ring_outer + ring_inner) / 2)) <= s * 0.06 or
                                                    abs(py - (cy + (ring_outer + ring_inner) / 2)) <= s * 0.06)
            if bar or ring or top_bottom:
                colour = WHITE
            if math.hypot(px - (cx + s * 0.06), py - cy) <= s * 0.09:
                colour = ORANGE
            row.append(colour + (int(round(alpha * 255)),))
        rows.append(row)
    return rows


def ico_image(size):
    """One icon image: BITMAPINFOHEADER, 32-bit BGRA rows bottom-up, then the AND mask."""
    rows = icon_pixels(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, size * size * 4, 0, 0, 0, 0)
    xor = b''.join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + xor + bytes(mask)


def write_ico(path, sizes):
    images = [ico_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


def write_strip(path, width, height):
    """24-bit bitmap: a navy-to-teal band with an orange rule on top and faint diagonal ticks."""
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for y in reversed(range(height)):
        row = bytearray()
        for x in range(width):
            colour = mix(NAVY, TEAL, x / (width - 1))
            if y == 0:
                colour = ORANGE
            elif (x + y) % 16 < 2:
                colour = mix(colour, WHITE, 0.18)
            row += bytes((colour[2], colour[1], colour[0]))
        pixels += row + bytes(stride - len(row))
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    head = struct.pack('<2sIHHI', b'BM', 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(path, 'wb') as f:
        f.write(head + info + pixels)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else '.'
    os.makedirs(out, exist_ok=True)
    write_ico(os.path.join(out, 'dravik.ico'), [32, 16])
    write_strip(os.path.join(out, 'strip.bmp'), 384, 12)


if __name__ == '__main__':
    main()
