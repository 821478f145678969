#!/usr/bin/env python3
"""Draws Quorrin's artwork: a monitor showing a word list, with a magnifying glass
in front of it.

Writes resources/quorrin.ico (icon group 129: 32x32 and 16x16, 32 bits per pixel
with alpha) and resources/window_picture.bmp (the window picture: 43x42, 24 bits
per pixel, 5,598 bytes, drawn on the button-face grey it sits on).

Standard library only; the output is deterministic, so running it again after a
change of the drawing shows the change in the committed files' diff.
"""
import math
import os
import struct
import sys

# The scene is laid out on a 32 x 32 design grid; every size is rendered from it.
DESIGN = 32.0
SUBSAMPLES = 5  # per axis; 25 samples per pixel give smooth edges at 16 x 16

BEZEL = (52, 58, 70)
BEZEL_EDGE = (98, 106, 122)
SCREEN_TOP = (36, 104, 196)
SCREEN_BOTTOM = (92, 170, 236)
TEXT_LINE = (236, 244, 255)
DUPLICATE_LINE = (255, 196, 64)
STAND = (120, 126, 138)
BASE = (78, 84, 96)
LENS_RING = (40, 40, 46)
LENS_GLASS = (214, 238, 255)
HANDLE = (150, 86, 34)
HANDLE_DARK = (92, 50, 18)
BUTTON_FACE = (240, 240, 240)  # the window's background behind the picture


def inside_rounded_rect(x, y, left, top, right, bottom, radius):
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def distance_to_segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


LENS_X, LENS_Y, LENS_R = 21.0, 17.0, 6.6
RING = 1.7
HANDLE_FROM = (25.9, 21.9)
HANDLE_TO = (30.2, 29.6)

# Word-list rows on the screen: (left, right, colour); the yellow row repeats the
# first one, the duplicate the program finds.
ROWS = [(5.4, 15.5, TEXT_LINE), (5.4, 12.5, TEXT_LINE), (5.4, 15.5, DUPLICATE_LINE),
        (5.4, 10.5, TEXT_LINE)]
ROW_TOP, ROW_STEP, ROW_HEIGHT = 6.8, 2.9, 1.4


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def sample(x, y):
    """Colour and opacity of the scene at a design-grid point: (r, g, b, a)."""
    colour, alpha = (0.0, 0.0, 0.0), 0.0

    def paint(c, a=1.0):
        nonlocal colour, alpha
        if alpha == 0.0:
            colour, alpha = c, a
        else:
            new_alpha = a + alpha * (1 - a)
            colour = tuple((o * a + u * alpha * (1 - a)) / new_alpha for u, o in zip(colour, c))
            alpha = new_alpha

    # Monitor stand and base, then the bezel and the screen.
    if 12.5 <= x <= 16.5 and 20.0 <= y <= 24.5:
        paint(STAND)
    if inside_rounded_rect(x, y, 8.0, 24.0, 21.0, 26.6, 1.2):
        paint(BASE)
    if inside_rounded_rect(x, y, 1.5, 2.5, 27.5, 21.5, 2.2):
        paint(BEZEL_EDGE)
    if inside_rounded_rect(x, y, 2.2, 3.2, 26.8, 20.8, 1.7):
        paint(BEZEL)
    if 4.0 <= x <= 25.0 and 5.0 <= y <= 19.0:
        paint(blend(SCREEN_TOP, SCREEN_BOTTOM, (y - 5.0) / 14.0))
        for i, (left, right, c) in enumerate(ROWS):
            top = ROW_TOP + i * ROW_STEP
            if left <= x <= right and top <= y <= top + ROW_HEIGHT:
                paint(c)

    # The magnifying glass: translucent glass, a dark ring, a glint, the handle.
    d = math.hypot(x - LENS_X, y - LENS_Y)
    if d <= LENS_R - RING:
        paint(LENS_GLASS, 0.45)
        glint = math.hypot(x - (LENS_X - 2.2), y - (LENS_Y - 2.2))
        if 2.0 <= glint <= 2.9 and x < LENS_X - 1.0 and y < LENS_Y - 1.0:
            paint((255, 255, 255), 0.9)
    elif d <= LENS_R:
        paint(LENS_RING)
    handle_distance = distance_to_segment(x, y, *HANDLE_FROM, *HANDLE_TO)
    if handle_distance <= 1.6:
        paint(HANDLE_DARK)
    if handle_distance <= 1.05:
        paint(HANDLE)
    return colour + (alpha,)


def render(width, height, scale, offset_x=0.0, offset_y=0.0):
    """Rows top to bottom of (r, g, b, a) with 0..255 channels; straight alpha."""
    rows = []
    n = SUBSAMPLES
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n - offset_x) / scale
                    y = (py + (sy + 0.5) / n - offset_y) / scale
                    r, g, b, a = sample(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / (n * n)
            if acc[3] > 0:
                rgb = [round(c / acc[3]) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], round(a * 255)))
        rows.append(row)
    return rows


def icon_image(size):
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom-up, then the AND mask."""
    rows = render(size, size, size / DESIGN)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def write_icon(path):
    images = [(32, icon_image(32)), (16, icon_image(16))]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(path, "wb") as f:
        f.write(out)


PICTURE_WIDTH, PICTURE_HEIGHT = 43, 42
PIXELS_PER_METRE = 3780  # 96 dpi


def write_window_picture(path):
    # The design grid fills the picture's height; the extra column sits on the right.
    rows = render(PICTURE_WIDTH, PICTURE_HEIGHT, PICTURE_HEIGHT / DESIGN)
    stride = (PICTURE_WIDTH * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b, a in row:
            alpha = a / 255.0
            over = [round(c * alpha + f * (1 - alpha)) for c, f in zip((r, g, b), BUTTON_FACE)]
            line += bytes((over[2], over[1], over[0]))
        line += bytes(stride - len(line))
        pixels += line
    info = struct.pack("<IiiHHIIiiII", 40, PICTURE_WIDTH, PICTURE_HEIGHT, 1, 24, 0, len(pixels),
                       PIXELS_PER_METRE, PIXELS_PER_METRE, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    data = file_header + info + bytes(pixels)
    assert len(data) == 5598, len(data)
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources")
    os.makedirs(out, exist_ok=True)
    write_icon(os.path.join(out, "quorrin.ico"))
    write_window_picture(os.path.join(out, "window_picture.bmp"))


if __name__ == "__main__":
    main()
