#!/usr/bin/env python3
"""Draws the program's artwork and writes it as Windows resource files.

    tools/make_artwork.py [OUTPUT_DIR]      (default: resources/)

purgant.ico  the window icon: a red shield with a white check mark, 32x32 and 16x16,
             32-bit colour with alpha.
purgant.bmp  the picture beside the buttons: the same shield over a dark gradient with a
             scan line, 120x218 pixels, 24-bit colour.

Everything is computed from shapes with 4x4 supersampling, using the standard library only,
so the output is byte-for-byte the same on every run; the files are committed.
"""
import os
import struct
import sys


def shield_coverage(x, y):
    """1.0 inside the shield, 0.0 outside; x, y in 0..1 of a square box."""
    cx = 0.5
    top, shoulder, bottom = 0.08, 0.30, 0.95
    if y < top or y > bottom:
        return 0.0
    if y < shoulder:
        # A flat top with slightly rounded corners.
        half = 0.38 - 0.04 * ((shoulder - y) / (shoulder - top)) ** 4
    else:
        t = (y - shoulder) / (bottom - shoulder)
        half = 0.38 * (1.0 - t ** 1.6)
    return 1.0 if abs(x - cx) <= half else 0.0


def check_coverage(x, y):
    """The check mark: two thick strokes."""
    def near_segment(px, py, ax, ay, bx, by, width):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
        qx, qy = ax + t * dx, ay + t * dy
        return (px - qx) ** 2 + (py - qy) ** 2 <= width * width
    w = 0.065
    return 1.0 if (near_segment(x, y, 0.30, 0.50, 0.45, 0.66, w) or
                   near_segment(x, y, 0.45, 0.66, 0.72, 0.34, w)) else 0.0


def shield_pixel(x, y):
    """Colour (r, g, b) and alpha of the emblem at x, y in 0..1."""
    inside = shield_coverage(x, y)
    if not inside:
        return (0, 0, 0), 0.0
    # Rim: points near the edge of the shield are darker.
    rim = any(not shield_coverage(x + dx, y + dy)
              for dx, dy in ((0.05, 0), (-0.05, 0), (0, 0.05), (0, -0.05)))
    if check_coverage(x, y):
        return (255, 255, 255), 1.0
    if rim:
        return (110, 0, 0), 1.0
    shade = int(200 - 60 * y)
    return (shade, 16, 24), 1.0


def render(width, height, pixel, samples=4):
    """Rows top to bottom of (r, g, b, a) with a, r, g, b in 0..255."""
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / width
                    y = (py + (sy + 0.5) / samples) / height
                    (r, g, b), a = pixel(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                colour = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                colour = [0, 0, 0]
            row.append((colour[0], colour[1], colour[2], round(alpha * 255)))
        rows.append(row)
    return rows


def icon_image(size):
    """One ICO image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    rows = render(size, size, shield_pixel)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b''.join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def write_ico(path, sizes):
    images = [icon_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


def picture_pixel(width, height):
    emblem_size = 0.8 * width
    left = (width - emblem_size) / 2
    top = 0.16 * height

    def pixel(x, y):
        px, py = x * width, y * height
        # Background: dark slate at the top to near black at the bottom.
        base = (int(70 - 45 * y), int(74 - 48 * y), int(86 - 52 * y))
        # A thin scan line across the lower part.
        if abs(py - 0.78 * height) < 1.2:
            base = (230, 40, 40)
        ex, ey = (px - left) / emblem_size, (py - top) / emblem_size
        if 0 <= ex <= 1 and 0 <= ey <= 1:
            colour, alpha = shield_pixel(ex, ey)
            if alpha:
                return colour, 1.0
        return base, 1.0
    return pixel


def write_bmp(path, width, height):
    rows = render(width, height, picture_pixel(width, height), samples=3)
    stride = (width * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for (r, g, b, _) in row:
            line += bytes((b, g, r))
        line += bytes(stride - len(line))
        data += line
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    header = struct.pack('<2sIHHI', b'BM', 14 + len(info) + len(data), 0, 0, 14 + len(info))
    with open(path, 'wb') as f:
        f.write(header + info + bytes(data))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'resources')
    write_ico(os.path.join(out, 'purgant.ico'), [32, 16])
    write_bmp(os.path.join(out, 'purgant.bmp'), 120, 218)


if __name__ == '__main__':
    main()
