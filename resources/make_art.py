#!/usr/bin/python3
"""Draws the splash background (splash_bg.jpg) and the application icon (kestrova.ico).

Deterministic: the same Pillow and libjpeg give the same bytes on every run, so the committed
files can be checked against a fresh run (`make_art.py --check`). Needs python3-pil and
python3-numpy from Debian.
"""
import io
import math
import random
import sys
from pathlib import Path

import numpy as np
from PIL import Image

HERE = Path(__file__).resolve().parent
W, H = 640, 360


def glow(img, cx, cy, rx, ry, colour, strength):
    """Adds a soft elliptical haze centred on (cx, cy)."""
    ys, xs = np.mgrid[0:H, 0:W].astype(np.float64)
    d2 = ((xs - cx) / rx) ** 2 + ((ys - cy) / ry) ** 2
    weight = np.exp(-d2 * 1.6) * strength
    img += weight[..., None] * np.array(colour, dtype=np.float64)


def dot(img, x, y, colour, alpha):
    if 0 <= x < W and 0 <= y < H:
        img[y, x] = img[y, x] * (1 - alpha) + np.array(colour) * alpha


def sparkle(img, x, y, arm, colour):
    """A four-pointed sparkle: a bright core and four arms that fade outwards."""
    dot(img, x, y, colour, 1.0)
    for d in range(1, arm + 1):
        a = (1 - d / (arm + 1)) ** 1.5
        for dx, dy in ((d, 0), (-d, 0), (0, d), (0, -d)):
            dot(img, x + dx, y + dy, colour, a)
    for dx, dy in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
        dot(img, x + dx, y + dy, colour, 0.25)


def background():
    rnd = random.Random(20261215)
    ys, xs = np.mgrid[0:H, 0:W].astype(np.float64)
    # Near-black sky with a violet cast, a little lighter towards the top.
    img = np.zeros((H, W, 3), dtype=np.float64)
    base = np.array([4.0, 1.5, 8.5])
    img += base * (1.0 + 0.25 * (1 - ys / H))[..., None]
    # Four faint purple nebulae: upper centre-right, lower right, lower centre-left, left middle.
    glow(img, 420, 95, 150, 75, (14.0, 5.0, 22.0), 1.0)
    glow(img, 575, 300, 120, 70, (12.0, 4.0, 20.0), 0.9)
    glow(img, 210, 290, 140, 60, (11.0, 4.0, 19.0), 0.85)
    glow(img, 30, 175, 80, 90, (7.0, 2.5, 12.0), 0.6)
    # Small stars, white and pale blue, most of them dim.
    for _ in range(320):
        x, y = int(rnd.random() * W), int(rnd.random() * H)
        b = 0.25 + 0.75 * rnd.random() ** 3
        colour = (255, 255, 255) if rnd.random() < 0.6 else (190, 215, 255)
        dot(img, x, y, colour, b)
        if b > 0.8 and rnd.random() < 0.5:
            for dx, dy in ((1, 0), (0, 1), (-1, 0), (0, -1)):
                dot(img, x + dx, y + dy, colour, b * 0.3)
    # A few four-pointed sparkles.
    for _ in range(9):
        x, y = 12 + int(rnd.random() * (W - 24)), 12 + int(rnd.random() * (H - 24))
        colour = (255, 255, 255) if rnd.random() < 0.5 else (200, 225, 255)
        sparkle(img, x, y, 3 + int(rnd.random() * 4), colour)
    out = Image.fromarray(np.clip(np.rint(img), 0, 255).astype(np.uint8), "RGB")
    buf = io.BytesIO()
    # Baseline, standard Huffman tables, 4:2:0, JFIF 1.01 without density units.
    out.save(buf, "JPEG", quality=95, subsampling=2, optimize=False, progressive=False)
    return buf.getvalue()


def icon():
    """Pixel art on a 32 x 32 grid, scaled 8 times without smoothing."""
    g = 32
    px = np.zeros((g, g, 4), dtype=np.uint8)
    tile, rim = (22, 14, 38, 255), (58, 36, 96, 255)
    r = 5  # corner radius in grid cells
    for y in range(g):
        for x in range(g):
            cx = min(max(x, r), g - 1 - r) + 0.5
            cy = min(max(y, r), g - 1 - r) + 0.5
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
            if d <= r:
                px[y, x] = rim if d > r - 1 or x in (0, g - 1) or y in (0, g - 1) else tile
    # Crescent moon: a disc with a smaller disc cut out towards the upper right.
    light, mid, deep = (214, 178, 255, 255), (167, 106, 245, 255), (118, 62, 196, 255)
    for y in range(g):
        for x in range(g):
            fx, fy = x + 0.5, y + 0.5
            outer = math.hypot(fx - 14, fy - 18)
            cut = math.hypot(fx - 19, fy - 13.5)
            if outer <= 10 and cut > 8.5:
                if outer > 8.8:
                    px[y, x] = deep if fx + fy > 32 else light
                else:
                    px[y, x] = mid
    # Four-pointed star in the moon's hollow.
    star, core = (190, 150, 255, 255), (244, 234, 255, 255)
    sx, sy = 23, 9
    for d in range(0, 4):
        for dx, dy in ((d, 0), (-d, 0), (0, d), (0, -d)):
            px[sy + dy, sx + dx] = star
    for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1), (0, 0)):
        px[sy + dy, sx + dx] = core
    img = Image.fromarray(px, "RGBA").resize((256, 256), Image.NEAREST)
    buf = io.BytesIO()
    img.save(buf, "ICO", sizes=[(256, 256)])
    return buf.getvalue()


def main():
    outputs = {"splash_bg.jpg": background(), "kestrova.ico": icon()}
    check = "--check" in sys.argv[1:]
    bad = 0
    for name, data in outputs.items():
        path = HERE / name
        if check:
            if not path.exists() or path.read_bytes() != data:
                print(f"{name}: differs from a fresh run")
                bad = 1
            else:
                print(f"{name}: reproduced byte for byte")
        else:
            path.write_bytes(data)
            print(f"{name}: {len(data)} bytes")
    return bad


if __name__ == "__main__":
    sys.exit(main())
