#!/usr/bin/env python3
"""Draws the product's icons with nothing but the Python standard library.

The mark: a rounded square in two blues with a white "Q" ring whose tail is a
quill stroke. Outputs (paths relative to the repository root):

  src/cmd/agent/icons/{ok,busy,idle,bad}.ico   tray icons: the mark with a
      green, amber, slate or red status dot in the lower right; five 32-bit
      images (64, 48, 32, 24, 16 px) each
  src/cmd/agent/windows/app.ico                the executable's icon: the mark
      at 256 (PNG-compressed, as Windows keeps its large images), 128, 64,
      48, 32 and 16 px
  src/ui/web/assets/favicon.ico                the mark at 16, 32 and 48 px
  src/ui/web/assets/apple-touch-icon.png       the mark at 180 px
  src/ui/web/assets/logo.png                   the mark at 64 px (shown 32x32)

Run from anywhere: python3 tools/icons/draw.py
"""
import math
import os
import struct
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

DARK_BLUE = (30, 58, 138)    # top-left of the square
LIGHT_BLUE = (37, 99, 235)   # bottom-right of the square
SKY = (147, 197, 253)        # the quill's inner stroke
WHITE = (255, 255, 255)

DOTS = {
    "ok": (22, 163, 74),     # green
    "busy": (245, 158, 11),  # amber
    "idle": (100, 116, 139), # slate
    "bad": (220, 38, 38),    # red
}

SAMPLES = 4  # supersampling per axis


def rounded_square(x, y, inset, radius):
    """Signed distance (in unit coordinates) to a rounded square."""
    half = 0.5 - inset
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def ring(x, y, cx, cy, r, w):
    return abs(math.hypot(x - cx, y - cy) - r) - w / 2


def segment(x, y, ax, ay, bx, by, w):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy) - w / 2


def blend(under, over, alpha):
    """Composites colour `over` with coverage alpha onto an RGBA pixel."""
    r, g, b, a = under
    oa = alpha
    na = oa + a * (1 - oa)
    if na <= 0:
        return (0, 0, 0, 0.0)
    mix = lambda u, o: (o * oa + u * a * (1 - oa)) / na
    return (mix(r, over[0]), mix(g, over[1]), mix(b, over[2]), na)


def shade(x, y, size, dot):
    """Colour of one sample point (x, y in 0..1) of the icon."""
    px = (0.0, 0.0, 0.0, 0.0)
    aa = 1.0 / size  # soften edges over about one pixel
    cover = lambda d: max(0.0, min(1.0, 0.5 - d / aa))

    body = cover(rounded_square(x, y, 0.04, 0.2))
    if body > 0:
        t = (x + y) / 2
        fill = tuple(DARK_BLUE[i] + (LIGHT_BLUE[i] - DARK_BLUE[i]) * t for i in range(3))
        px = blend(px, fill, body)
        # The Q: a white ring and a quill-shaped tail crossing it.
        stroke = max(0.085, 1.6 / size)
        q = cover(ring(x, y, 0.47, 0.46, 0.22, stroke))
        tail = cover(segment(x, y, 0.55, 0.56, 0.78, 0.80, stroke * 1.05))
        px = blend(px, WHITE, max(q, tail) * body)
        nib = cover(segment(x, y, 0.60, 0.61, 0.74, 0.75, stroke * 0.35))
        px = blend(px, SKY, nib * body)

    if dot is not None:
        cx, cy, r = 0.76, 0.76, 0.2
        d = math.hypot(x - cx, y - cy)
        halo = cover(d - (r + max(0.05, 1.2 / size)))
        px = blend(px, WHITE, halo)
        px = blend(px, dot, cover(d - r))
    return px


def render(size, dot=None):
    """Rows of RGBA pixels (0..255), top row first."""
    rows = []
    n = SAMPLES
    for j in range(size):
        row = []
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(n):
                for si in range(n):
                    x = (i + (si + 0.5) / n) / size
                    y = (j + (sj + 0.5) / n) / size
                    r, g, b, a = shade(x, y, size, dot)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / (n * n)
            if acc[3] > 0:
                rgb = [acc[k] / acc[3] for k in range(3)]
            else:
                rgb = [0, 0, 0]
            row.append(tuple(int(round(v)) for v in rgb) + (int(round(a * 255)),))
        rows.append(row)
    return rows


def bmp_image(rows):
    """One 32-bit BMP image as stored in an ICO: header, BGRA bottom-up, AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for i, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """An ICO file from (size, image bytes) pairs; an image is a BMP or a PNG."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, img in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
        data += img
    return out + data


def png(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write(path, data):
    full = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    print("wrote %s (%d bytes)" % (path, len(data)))


def main():
    for name, colour in DOTS.items():
        images = [(s, bmp_image(render(s, colour))) for s in (64, 48, 32, 24, 16)]
        write("src/cmd/agent/icons/%s.ico" % name, ico(images))
    app = [(256, png(render(256)))] + [(s, bmp_image(render(s))) for s in (128, 64, 48, 32, 16)]
    write("src/cmd/agent/windows/app.ico", ico(app))
    write("src/ui/web/assets/favicon.ico", ico([(s, bmp_image(render(s))) for s in (16, 32, 48)]))
    write("src/ui/web/assets/apple-touch-icon.png", png(render(180)))
    write("src/ui/web/assets/logo.png", png(render(64)))


if __name__ == "__main__":
    main()
