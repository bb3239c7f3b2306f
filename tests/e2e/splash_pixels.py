#!/usr/bin/python3
"""Pixel checks of splash screenshots. Usage: splash_pixels.py CHECK PNG X Y [ARGS...], where
X, Y is the window's top-left corner on the screen. Prints what it found; exits 1 on a
mismatch."""
import sys

from PIL import Image

FILL, FILL_OUTLINE = (192, 132, 252), (168, 85, 247)
TRACK, TRACK_OUTLINE = (8, 2, 6), (154, 24, 90)
PANEL, PANEL_OUTLINE = (20, 10, 16), (122, 32, 90)
BACKDROP = (4, 2, 6)
STATUS = (40, 280, 536, 302)  # left, top, right, bottom (exclusive)


class Win:
    def __init__(self, png, x, y):
        self.img = Image.open(png).convert("RGB")
        self.x, self.y = int(x), int(y)

    def px(self, x, y):
        return self.img.getpixel((self.x + x, self.y + y))

    def text_pixels(self, box, margin=4):
        """Bright pixels (status text, not its shadow or the panel) around a text box."""
        l, t, r, b = box
        found = []
        for y in range(t - margin, b + margin):
            for x in range(l - margin, r + margin):
                p = self.px(x, y)
                if p[0] > 128 and p[1] > 100:
                    found.append((x, y))
        return found


def expect(what, got, want):
    if got != want:
        print(f"{what}: expected {want}, got {got}")
        return False
    return True


def check_bar(w, right):
    """The fill's right edge (exclusive) is `right`, 0 for no fill; panel and track as drawn."""
    right = int(right)
    cols = [x for x in range(40, 600) if w.px(x, 315) in (FILL, FILL_OUTLINE)]
    edge = cols[-1] + 1 if cols else 0
    ok = expect("fill right edge", edge, right)
    if right:
        ok &= expect("fill left outline", w.px(40, 315), FILL_OUTLINE)
        ok &= expect("fill inside", w.px(42, 315), FILL)
    else:
        ok &= expect("track left outline", w.px(40, 315), TRACK_OUTLINE)
    ok &= expect("track right end", w.px(599, 315), FILL_OUTLINE if right == 600 else TRACK_OUTLINE)
    if right < 596:
        ok &= expect("track inside", w.px(597, 315), TRACK)
    ok &= expect("track top outline", w.px(300, 310), FILL_OUTLINE if right > 300 else TRACK_OUTLINE)
    ok &= expect("panel fill", w.px(30, 335), PANEL)
    ok &= expect("panel outline", w.px(24, 306), PANEL_OUTLINE)
    ok &= expect("panel top outline", w.px(300, 270), PANEL_OUTLINE)
    return ok


def check_same_status(w, other_png):
    """The status line looks the same as in another shot (taken at the same place)."""
    o = Win(other_png, w.x, w.y)
    mine, theirs = w.text_pixels(STATUS), o.text_pixels(STATUS)
    if not mine:
        print("no status text drawn")
        return False
    return expect("status text pixels", len(mine), len(theirs)) and expect(
        "status text", mine, theirs)


def check_ellipsis(w):
    """A status too long for its box: one line, cut before the box's right end, ending in a dot
    run (the ellipsis) rather than a full-height letter."""
    pts = w.text_pixels(STATUS)
    if not pts:
        print("no status text drawn")
        return False
    ys = sorted({y for _, y in pts})
    xs = [x for x, _ in pts]
    ok = True
    if ys[0] < STATUS[1] or ys[-1] >= STATUS[3] or ys[-1] - ys[0] > 16:
        print(f"text rows {ys[0]}..{ys[-1]}: not one line inside the box")
        ok = False
    if max(xs) >= STATUS[2] or max(xs) < STATUS[2] - 40:
        print(f"text ends at x {max(xs)}: not cut near the box's right end {STATUS[2]}")
        ok = False
    tail = [(x, y) for x, y in pts if x > max(xs) - 10]
    tail_rows = {y for _, y in tail}
    if len(tail_rows) > 2:
        print(f"the last 10 columns span {len(tail_rows)} rows: no ellipsis at the end")
        ok = False
    full = max(ys) - min(ys) + 1
    print(f"text rows {ys[0]}..{ys[-1]} ({full}), right end {max(xs)}, tail rows {sorted(tail_rows)}")
    return ok


def check_plain(w):
    """Everything above the panel is the plain RGB(4, 2, 6) fill."""
    bad = [(x, y) for y in range(0, 265, 5) for x in range(0, 640, 5) if w.px(x, y) != BACKDROP]
    if bad:
        print(f"{len(bad)} sampled pixels are not RGB{BACKDROP}, first {bad[0]}: {w.px(*bad[0])}")
        return False
    return True


def check_starfield(w):
    """The background image is there: dark violet on average, with bright stars."""
    pts = [w.px(x, y) for y in range(0, 260, 2) for x in range(0, 640, 2)]
    avg = [sum(p[i] for p in pts) / len(pts) for i in range(3)]
    bright = sum(1 for p in pts if min(p) > 150)
    print(f"average {tuple(round(a, 1) for a in avg)}, bright samples {bright}")
    return avg[2] > avg[0] > avg[1] and avg[2] < 30 and bright > 5


def check_scaled(w):
    """A 1280 x 720 image, red on its left half and blue on its right, fills the window scaled
    down: the colours meet in the middle, not at the image's own x 640."""
    left, right = w.px(100, 100), w.px(540, 100)
    print(f"left {left}, right {right}")
    return left[0] > 150 and left[2] < 60 and right[2] > 150 and right[0] < 60


def main():
    check, png, x, y, *rest = sys.argv[1:]
    w = Win(png, x, y)
    fn = {"bar": check_bar, "same-status": check_same_status, "ellipsis": check_ellipsis,
          "plain": check_plain, "starfield": check_starfield,
          "scaled": check_scaled}[check]
    return 0 if fn(w, *rest) else 1


if __name__ == "__main__":
    sys.exit(main())
