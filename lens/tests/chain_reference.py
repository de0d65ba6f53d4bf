#!/usr/bin/python3
"""Float references of the chain's lens filters, written from the model formulas with numpy.

  chain_reference.py dots W H SPACING IN OUT KIND PARAM...   prints "dots N", "maxerror E" (largest
        centroid difference, px, between OUT and numpy's warp of IN, over the three channels) and
        "corner D" (mean inward shift of the four corner dots of numpy's warp, green channel)
  chain_reference.py gain W H IN OUT KIND PARAM...           prints "maxgain E" (largest difference
        between OUT / IN and numpy's gain)
  chain_reference.py corners W H SPACING WIN IN OUT KIND PARAM...   IN: the W x H source, one float32
        channel; OUT: four WIN x WIN windows of our output (bottom-left, bottom-right, top-left,
        top-right corner of the image), one channel; prints "maxerror E" over the dots inside the
        windows and "corner D" (mean inward shift of the dot nearest each corner, numpy's warp)
IN and OUT of dots and gain: W x H x 3 float32 (red, green, blue), rows from y = 0 upward; pixel centres at +0.5.
KIND and PARAM:
  radial N V1..VN                       one table for all channels (rounded to half precision)
  rb N R1..RN B1..BN                    red and blue tables, green in place
  dng KR0 KR1 KR2 KR3 KT0 KT1 FX FY     WarpRectilinear model about (FX W, FY H)
  simple X1 X2 X3 C1(4) C2(4) C3(4) C4(4)   the breaks and the four cubic segments (c3, c2, c1, c0)
  dist GW GH FILE A                     grid of GW x GH (x, y) float32 entries, amount A
  lca GW GH FILE A                      grid of (red x, red y, blue x, blue y) entries
  vig N V1..VN A                        vignette gains along the radius, amount A
  vtable N V1..VN                       vignette table gains
"""
import sys

import numpy as np


def catmull_rom(t):
    t2 = t * t
    t3 = t2 * t
    return (-0.5 * t3 + t2 - 0.5 * t, 1.5 * t3 - 2.5 * t2 + 1.0, -1.5 * t3 + 2.0 * t2 + 0.5 * t, 0.5 * t3 - 0.5 * t2)


def bicubic(img, sx, sy):
    """Catmull-Rom at (sx, sy) of one channel, the edge pixels repeated."""
    h, w = img.shape
    qx = sx - 0.5
    qy = sy - 0.5
    ix = np.floor(qx).astype(np.int64)
    iy = np.floor(qy).astype(np.int64)
    wx = catmull_rom(qx - ix)
    wy = catmull_rom(qy - iy)
    out = np.zeros(sx.shape)
    for j in range(4):
        rows = np.clip(iy + j - 1, 0, h - 1)
        for k in range(4):
            cols = np.clip(ix + k - 1, 0, w - 1)
            out += wy[j] * wx[k] * img[rows, cols]
    return out


def bilinear(img, sx, sy):
    h, w = img.shape
    qx = np.clip(sx, 0.5, w - 0.5) - 0.5
    qy = np.clip(sy, 0.5, h - 0.5) - 0.5
    ix = np.minimum(np.floor(qx).astype(np.int64), w - 2)
    iy = np.minimum(np.floor(qy).astype(np.int64), h - 2)
    tx = qx - ix
    ty = qy - iy
    return ((1 - ty) * ((1 - tx) * img[iy, ix] + tx * img[iy, ix + 1]) +
            ty * ((1 - tx) * img[iy + 1, ix] + tx * img[iy + 1, ix + 1]))


def radial_scale(table, px, py, w, h):
    n = len(table)
    r = np.hypot(px, py) * (2.0 / np.hypot(w, h))
    rr = np.minimum(r, 0.99999) * (n - 1)
    lo = np.floor(rr).astype(np.int64)
    hi = np.minimum(lo + 1, n - 1)
    f = rr - lo
    return (1 - f) * table[lo] + f * table[hi]


def grid_entry(grid, gw, gh, x, y, w, h):
    """Bilinear grid entry at output positions, the grid's edges repeated."""
    fx = np.clip(x / w * (gw - 1), 0, gw - 1)
    fy = np.clip((1 - y / h) * (gh - 1), 0, gh - 1)
    i0 = np.minimum(np.floor(fx).astype(np.int64), gw - 2)
    j0 = np.minimum(np.floor(fy).astype(np.int64), gh - 2)
    ax = (fx - i0)[..., None]
    ay = (fy - j0)[..., None]
    g = grid.reshape(gh, gw, -1)
    return ((1 - ay) * ((1 - ax) * g[j0, i0] + ax * g[j0, i0 + 1]) + ay * ((1 - ax) * g[j0 + 1, i0] + ax * g[j0 + 1, i0 + 1]))


def sources(kind, p, w, h, x, y):
    """Source positions per channel (three pairs of arrays) of the output positions (x, y)."""
    cx, cy = w / 2.0, h / 2.0
    ident = (x, y)
    if kind == "radial" or kind == "rb":
        n = int(p[0])
        tables = [np.array(p[1:1 + n], dtype=np.float32).astype(np.float16).astype(np.float64)]
        if kind == "rb":
            tables.append(np.array(p[1 + n:1 + 2 * n], dtype=np.float32).astype(np.float16).astype(np.float64))
        out = []
        for t in tables:
            s = radial_scale(t, x - cx, y - cy, w, h)
            out.append((cx + s * (x - cx), cy + s * (y - cy)))
        return [out[0], out[0], out[0]] if kind == "radial" else [out[0], ident, out[1]]
    if kind == "dng":
        kr0, kr1, kr2, kr3, kt0, kt1, fx, fy = p[:8]
        ccx, ccy = fx * w, fy * h
        m = np.hypot(max(abs(ccx), abs(w - ccx)), max(abs(ccy), abs(h - ccy)))
        dx = (x - ccx) / m
        dy = (y - ccy) / m
        r2 = dx * dx + dy * dy
        f = kr0 + kr1 * r2 + kr2 * r2 * r2 + kr3 * r2 * r2 * r2
        tx = kt0 * 2 * dx * dy + kt1 * (r2 + 2 * dx * dx)
        ty = kt1 * 2 * dx * dy + kt0 * (r2 + 2 * dy * dy)
        s = (ccx + m * (f * dx + tx), ccy + m * (f * dy + ty))
        return [s, s, s]
    if kind == "simple":
        breaks = p[0:3]
        coeffs = [p[3 + 4 * k:7 + 4 * k] for k in range(4)]
        q = 2.0 / np.hypot(w, h)
        px, py = x - cx, y - cy
        r = np.hypot(px, py) * q
        seg = np.where(r < breaks[0], 0, np.where(r < breaks[1], 1, np.where(r < breaks[2], 2, 3)))
        c = np.array(coeffs)[seg]
        R = ((c[..., 0] * r + c[..., 1]) * r + c[..., 2]) * r + c[..., 3]
        factor = np.where(r < 0.001, 1.0, R / np.maximum(r, 1e-12))
        s = (cx + px * factor, cy + py * factor)
        return [s, s, s]
    if kind == "dist" or kind == "lca":
        gw, gh = int(p[0]), int(p[1])
        grid = np.fromfile(p[2], dtype=np.float32).astype(np.float64)
        a = min(max(float(p[3]), 0.0), 1.0)
        e = grid_entry(grid, gw, gh, x, y, w, h)
        def place(mx, my):
            return (x + a * (mx * w / 2 + cx - x), y + a * (my * h / 2 + cy - y))
        if kind == "dist":
            s = place(e[..., 0], e[..., 1])
            return [s, s, s]
        return [place(e[..., 0], e[..., 1]), ident, place(e[..., 2], e[..., 3])]
    raise SystemExit("unknown kind " + kind)


def centroid(img, x, y, radius):
    h, w = img.shape
    xi, yi = int(np.floor(x)), int(np.floor(y))
    if xi - radius < 0 or yi - radius < 0 or xi + radius >= w or yi + radius >= h:
        return None
    win = img[yi - radius:yi + radius + 1, xi - radius:xi + radius + 1]
    win = np.maximum(win - 0.05 * win.max(), 0)
    total = win.sum()
    if total <= 0:
        return None
    ys, xs = np.mgrid[yi - radius:yi + radius + 1, xi - radius:xi + radius + 1]
    return ((win * (xs + 0.5)).sum() / total, (win * (ys + 0.5)).sum() / total)


def dots(argv):
    w, h, spacing = int(argv[0]), int(argv[1]), int(argv[2])
    src = np.fromfile(argv[3], dtype=np.float32).reshape(h, w, 3).astype(np.float64)
    ours = np.fromfile(argv[4], dtype=np.float32).reshape(h, w, 3).astype(np.float64)
    kind, p = argv[5], [float(v) if k < 99 and kind_number(argv[5], k) else v for k, v in enumerate(argv[6:])]
    ys, xs = np.mgrid[0:h, 0:w] + 0.5
    s = sources(kind, p, w, h, xs, ys)
    # The radial, DNG and curve kernels read bicubically, the red/blue and grid kernels with one
    # bilinear read.
    read = bilinear if kind in ("rb", "dist", "lca") else bicubic
    ref = np.stack([read(src[..., c], s[c][0], s[c][1]) for c in range(3)], axis=-1)
    # Dots of the reference: local maxima of the green channel far from the edges.
    worst, count = 0.0, 0
    g = ref[..., 1]
    peaks = (g > 0.3 * g.max())
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dx or dy:
                peaks &= g >= np.roll(np.roll(g, dy, 0), dx, 1)
    corners = []
    for yi, xi in zip(*np.nonzero(peaks)):
        for c in range(3):
            a = centroid(ref[..., c], xi + 0.5, yi + 0.5, 4)
            b = centroid(ours[..., c], xi + 0.5, yi + 0.5, 4)
            if a is None or b is None:
                continue
            worst = max(worst, abs(a[0] - b[0]), abs(a[1] - b[1]))
            if c == 1:
                count += 1
    print("dots", count)
    print("maxerror", worst)
    # Inward shift of the corner dots: the source dots nearest the corners against where they land.
    half = spacing / 2.0
    shifts = []
    for (ox, oy) in ((half, half), (w - half, half), (half, h - half), (w - half, h - half)):
        best = None
        for yi, xi in zip(*np.nonzero(peaks)):
            a = centroid(ref[..., 1], xi + 0.5, yi + 0.5, 4)
            if a is None:
                continue
            d = np.hypot(a[0] - ox, a[1] - oy)
            if best is None or d < best[0]:
                best = (d, a)
        if best is not None:
            a = best[1]
            cx, cy = w / 2.0, h / 2.0
            shifts.append(np.hypot(ox - cx, oy - cy) - np.hypot(a[0] - cx, a[1] - cy))
    print("corner", np.mean(shifts) if shifts else float("nan"))


def kind_number(kind, k):
    return not ((kind == "dist" or kind == "lca") and k == 2)


def gain(argv):
    w, h = int(argv[0]), int(argv[1])
    src = np.fromfile(argv[2], dtype=np.float32).reshape(h, w, 3).astype(np.float64)
    ours = np.fromfile(argv[3], dtype=np.float32).reshape(h, w, 3).astype(np.float64)
    kind, p = argv[4], [float(v) for v in argv[5:]]
    n = int(p[0])
    table = np.array(p[1:1 + n])
    ys, xs = np.mgrid[0:h, 0:w] + 0.5
    r = np.hypot(xs - w / 2.0, ys - h / 2.0)
    scale = (n - 1) / np.hypot(w / 2.0, h / 2.0)
    t = np.clip(r * scale, 0, n - 1)
    lo = np.minimum(np.floor(t).astype(np.int64), max(n - 2, 0))
    f = t - lo
    hi = np.minimum(lo + 1, n - 1)
    g = (1 - f) * table[lo] + f * table[hi]
    if kind == "vtable":
        g = (1 - f) * table.astype(np.float16).astype(np.float64)[lo] + f * table.astype(np.float16).astype(np.float64)[hi]
    else:
        a = min(max(p[1 + n], 0.0), 1.0)
        g = 1 + a * (g - 1)
    print("maxgain", np.max(np.abs(ours / src - g[..., None])))


def corners(argv):
    w, h, spacing, win = int(argv[0]), int(argv[1]), int(argv[2]), int(argv[3])
    src = np.fromfile(argv[4], dtype=np.float32).reshape(h, w).astype(np.float64)
    ours = np.fromfile(argv[5], dtype=np.float32).reshape(4, win, win).astype(np.float64)
    kind, p = argv[6], [float(v) for v in argv[7:]]
    origins = [(0, 0), (w - win, 0), (0, h - win), (w - win, h - win)]
    corner_points = [(0, 0), (w, 0), (0, h), (w, h)]
    worst, shifts, count = 0.0, [], 0
    cx, cy = w / 2.0, h / 2.0
    for k, (ox, oy) in enumerate(origins):
        ys, xs = np.mgrid[oy:oy + win, ox:ox + win] + 0.5
        s = sources(kind, p, w, h, xs, ys)[1]
        ref = bicubic(src, s[0], s[1])
        peaks = ref > 0.3 * ref.max()
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                if dx or dy:
                    peaks &= ref >= np.roll(np.roll(ref, dy, 0), dx, 1)
        best = None
        for yi, xi in zip(*np.nonzero(peaks)):
            a = centroid(ref, xi + 0.5, yi + 0.5, 4)
            b = centroid(ours[k], xi + 0.5, yi + 0.5, 4)
            if a is None or b is None:
                continue
            count += 1
            worst = max(worst, abs(a[0] - b[0]), abs(a[1] - b[1]))
            ax, ay = a[0] + ox, a[1] + oy
            d = np.hypot(ax - corner_points[k][0], ay - corner_points[k][1])
            if best is None or d < best[0]:
                best = (d, ax, ay)
        if best is not None:
            _, ax, ay = best
            # The source dot: the grid position nearest the landing point's source.
            sx, sy = sources(kind, p, w, h, np.array(ax), np.array(ay))[1]
            gx = np.round((sx - spacing / 2.0 - 0.5) / spacing) * spacing + spacing / 2.0 + 0.5
            gy = np.round((sy - spacing / 2.0 - 0.5) / spacing) * spacing + spacing / 2.0 + 0.5
            shifts.append(np.hypot(gx - cx, gy - cy) - np.hypot(ax - cx, ay - cy))
    print("dots", count)
    print("maxerror", worst)
    print("corner", np.mean(shifts) if shifts else float("nan"))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "dots":
        dots(sys.argv[2:])
    elif mode == "corners":
        corners(sys.argv[2:])
    elif mode == "gain":
        gain(sys.argv[2:])
    else:
        raise SystemExit(__doc__)
