#!/usr/bin/python3
"""Float references of the processor lens models, written from the model formulas with numpy.

  lens_reference.py resample BITS W H IN OUT KIND PARAM...   prints "maxdiff D" between OUT and the
                                                              reference resampling of IN
  lens_reference.py dots BITS W H IN OUT SPACING KIND PARAM...  prints "dots N", "maxerror E" and
                                                              "corner DX DY" (mean inward shift of the
                                                              four corner dots, reference)
  lens_reference.py warp FILE                                 prints "warp CX CY" and "plane KR0 .. KT1" per
                                                              plane of the file's WarpRectilinear opcode,
                                                              read from exiftool -b -OpcodeList3
  lens_reference.py fit SAMPLES FIT                          prints "maxdiff D" between our joined fits
                                                              and lstsq on the same samples
IN and OUT are interleaved RGB, 8 or 16 bits, native order. KIND and PARAM:
  adobe FULLW FULLH CROPW KR0 KR1 KR2 KR3 KT0 KT1 CXHAT CYHAT
  panasonic WIDTH DCPIX G0 G2 G4 G6
  canon WIDTH DCPIX G0 .. G6
  generic N R1..RN F1..FN
  fuji FULLW FULLH CROPW CROPH CURVES N R1..RN P1..PN
"""
import struct
import subprocess
import sys

import numpy as np


def lanczos2(x):
    a = np.abs(x)
    with np.errstate(invalid="ignore", divide="ignore"):
        v = 2.0 * np.sin(np.pi * a) * np.sin(np.pi * a / 2.0) / (np.pi * np.pi * a * a)
    v = np.where(a < 1e-5, 1.0, v)
    return np.where(a > 2.0, 0.0, v)


def sample(img, sx, sy):
    """Lanczos-2 at (sx, sy) with the edge pixels repeated, normalised weights."""
    h, w, _ = img.shape
    ix = np.floor(sx).astype(np.int64)
    iy = np.floor(sy).astype(np.int64)
    fx = sx - ix
    fy = sy - iy
    out = np.zeros(sx.shape + (3,))
    wsum = np.zeros(sx.shape)
    for j in range(-1, 3):
        wy = lanczos2(fy - j)
        rows = np.clip(iy + j, 0, h - 1)
        for k in range(-1, 3):
            wx = lanczos2(fx - k)
            cols = np.clip(ix + k, 0, w - 1)
            wgt = wx * wy
            out += wgt[..., None] * img[rows, cols]
            wsum += wgt
    return out / wsum[..., None]


STRIP = [0, 0]  # the destination rows [y0, y1) being computed


def grid(w):
    yy, xx = np.mgrid[STRIP[0]:STRIP[1], 0:w]
    return yy, xx


def quadrant_clamp(sx, sy, X, Y, w, h):
    """Limits each position to the part of its destination pixel: [0, E-1] x [0, F-1]."""
    yy, xx = grid(w)
    ex = np.where(xx < X, X, w) - 1
    fy = np.where(yy < Y, Y, h) - 1
    return np.clip(sx, 0, ex), np.clip(sy, 0, fy)


def adobe_positions(w, h, p):
    fullw, fullh, cropw = p[0], p[1], int(p[2])
    kr = p[3:7]
    kt = p[7:9]
    cx, cy = p[9] * w, p[10] * h
    rmax = np.sqrt(fullw * fullw / 4.0 + fullh * fullh / 4.0)
    # each halving of the cropped width that still reaches the block halves the unit radius
    if cropw >= 3:
        c = cropw
        while True:
            c //= 2
            if c < w:
                break
            rmax /= 2.0
            if c <= 2:
                break
    yy, xx = (a.astype(np.float64) for a in grid(w))
    dx = (xx - cx) / rmax
    dy = (yy - cy) / rmax
    r2 = dx * dx + dy * dy
    f = kr[0] + kr[1] * r2 + kr[2] * r2 ** 2 + kr[3] * r2 ** 3
    sx = cx + rmax * (dx * f + 2 * kt[0] * dx * dy + kt[1] * (r2 + 2 * dx * dx))
    sy = cy + rmax * (dy * f + 2 * kt[1] * dx * dy + kt[0] * (r2 + 2 * dy * dy))
    return quadrant_clamp(sx, sy, int(cx), int(cy), w, h)


def polynomial_positions(w, h, width, dcpix, ratio_of_s):
    R = w / width * dcpix
    yy, xx = grid(w)
    dx = (xx - w // 2).astype(np.float64)
    dy = (yy - h // 2).astype(np.float64)
    s = (dx * dx + dy * dy) / (R * R)
    k = np.minimum(ratio_of_s(s), 1.0)
    return w / 2.0 + k * dx, h / 2.0 + k * dy


def panasonic_positions(w, h, p):
    width, dcpix, g0, g2, g4, g6 = p

    def forward(r):
        r2 = r * r
        return r * (1 + g2 * r2 + g4 * r2 ** 2 + g6 * r2 ** 3) / (1 + g0)

    r = np.linspace(0.0, 3.0, 300001)
    f = forward(r)

    def ratio(s):
        u = np.sqrt(s)
        with np.errstate(invalid="ignore", divide="ignore"):
            q = np.interp(u, f, r) / u
        return np.where(u < 1e-9, 1.0, q)

    return polynomial_positions(w, h, width, dcpix, ratio)


def canon_positions(w, h, p):
    width, dcpix = p[0], p[1]
    g = p[2:9]
    return polynomial_positions(w, h, width, dcpix, lambda s: sum(g[i] * s ** i for i in range(7)))


def table_positions(w, h, radii, factors):
    radii = np.asarray(radii)
    factors = np.asarray(factors)
    cx, cy = w / 2.0, h / 2.0
    yy, xx = (a.astype(np.float64) for a in grid(w))
    dx, dy = xx - cx, yy - cy
    rn = np.hypot(dx, dy) / np.hypot(cx, cy)
    # linear between the entries, the end factors beyond them
    k = np.interp(rn, radii, factors)
    sx, sy = cx + k * dx, cy + k * dy
    return quadrant_clamp(sx, sy, int(cx), int(cy), w, h)


def fuji_factors(p):
    fullw, fullh, cropw, croph, curves = p[0], p[1], p[2], p[3], int(p[4])
    n = int(p[5])
    R = list(p[6:6 + n])
    P = list(p[6 + n:6 + 2 * n])
    if R[0] > 0:
        R.insert(0, 0.0)
        P.insert(0, 0.0)
    R = np.array(R)
    P = np.array(P)
    if not curves:
        T = R * 100.0 / (P + 100.0)
        if P[-1] > 0:
            scale = R[-1] / T[-1]
        else:
            v = (fullh / 4.0) / np.hypot(fullh / 4.0, fullw / 2.0)
            scale = v / np.interp(v, R, T)
        with np.errstate(invalid="ignore", divide="ignore"):
            G = np.where(T == 0, 1.0 / scale, R / (T * scale))
        return R, G
    D = float(np.float32(np.hypot(fullh / 2.0, fullw / 2.0)))
    Dc = float(np.float32(np.hypot(croph / 2.0, cropw / 2.0)))
    A = 100.0 / (P + 100.0)
    if P[-1] > 0:
        A = A / A[-1]
    knots = np.linspace(R[0] * D, R[-1] * D, len(A))

    def c1(r):
        # linear through the knots, the end segments extended
        t = np.interp(r, knots, A)
        lo = (r - knots[0]) / (knots[1] - knots[0]) * (A[1] - A[0]) + A[0]
        hi = (r - knots[-2]) / (knots[-1] - knots[-2]) * (A[-1] - A[-2]) + A[-2]
        return np.where(r < knots[0], lo, np.where(r > knots[-1], hi, t))

    r = np.linspace(0.0, D, 400001)
    c2 = np.where(r < 1e-5, r, r * c1(r))
    targets = R * Dc
    with np.errstate(invalid="ignore", divide="ignore"):
        G = np.where(targets < 1e-5, 1.0, np.interp(targets, c2, r) / targets)
    return R, G


def positions(kind, w, h, p):
    if kind == "adobe":
        return adobe_positions(w, h, p)
    if kind == "panasonic":
        return panasonic_positions(w, h, p)
    if kind == "canon":
        return canon_positions(w, h, p)
    if kind == "generic":
        n = int(p[0])
        return table_positions(w, h, p[1:1 + n], p[1 + n:1 + 2 * n])
    if kind == "fuji":
        R, G = fuji_factors(p)
        return table_positions(w, h, R, G)
    raise SystemExit("unknown kind " + kind)


def load(path, bits, w, h):
    dtype = np.uint8 if bits == 8 else np.uint16
    return np.fromfile(path, dtype=dtype).reshape(h, w, 3).astype(np.float64)


def reference(args):
    bits, w, h = int(args[0]), int(args[1]), int(args[2])
    img = load(args[3], bits, w, h)
    ours = load(args[4], bits, w, h)
    kind, p = args[5], [float(v) for v in args[6:]]
    top = 255.0 if bits == 8 else 65535.0
    ref = np.zeros_like(img)
    for y0 in range(0, h, 128):
        STRIP[0], STRIP[1] = y0, min(y0 + 128, h)
        sx, sy = positions(kind, w, h, p)
        ref[y0:STRIP[1]] = np.clip(np.rint(sample(img, sx, sy)), 0, top)
    return img, ours, ref, bits, w, h


def centroids(img, spacing, w, h):
    lum = img.sum(axis=2)
    out = []
    half = spacing // 2
    for cy in range(half, h - half + 1, spacing):
        for cx in range(half, w - half + 1, spacing):
            y0, y1 = max(cy - half + 2, 0), min(cy + half - 1, h)
            x0, x1 = max(cx - half + 2, 0), min(cx + half - 1, w)
            win = lum[y0:y1, x0:x1]
            yy, xx = np.mgrid[y0:y1, x0:x1]
            total = win.sum()
            out.append((cx, cy, (win * xx).sum() / total, (win * yy).sum() / total))
    return out


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "resample":
        _, ours, ref, _, _, _ = reference(args)
        print("maxdiff %.6f" % np.abs(ours - ref).max())
    elif mode == "dots":
        spacing = int(args[5])
        args = args[:5] + args[6:]
        img, ours, ref, bits, w, h = reference(args)
        a = centroids(ours, spacing, w, h)
        b = centroids(ref, spacing, w, h)
        err = max(np.hypot(p[2] - q[2], p[3] - q[3]) for p, q in zip(a, b))
        print("dots %d" % len(a))
        print("maxerror %.6f" % err)
        # the four corner dots: how far the reference pulls them towards the centre
        corners = [b[0], b[len(b) - 1]]
        per_row = len(range(spacing // 2, w - spacing // 2 + 1, spacing))
        corners += [b[per_row - 1], b[len(b) - per_row]]
        inward = []
        for cx, cy, x, y in corners:
            vx, vy = w / 2.0 - cx, h / 2.0 - cy
            norm = np.hypot(vx, vy)
            inward.append(((x - cx) * vx + (y - cy) * vy) / norm)
        print("corner %.6f" % np.mean(inward))
    elif mode == "fit":
        data = np.fromfile(args[0], dtype=np.float64)
        s, c = data[:100], data[100:200]
        ours = np.fromfile(args[1], dtype=np.float64)
        k = next(i for i in range(1, 100) if s[i] >= 0.5)

        def fit(lo, hi):
            A = np.stack([s[lo:hi] ** 3, s[lo:hi] ** 2, s[lo:hi], np.ones(hi - lo)], axis=1)
            return np.linalg.lstsq(A, c[lo:hi], rcond=None)[0]

        inner, outer = fit(0, k - 1), fit(k - 1, 100)
        d = np.polyval(outer, 0.25) - np.polyval(inner, 0.25)
        inner[3] += 0.8 * d
        outer[3] -= 0.2 * d
        print("counts %d %d" % (k - 1, 100 - (k - 1)))
        print("maxdiff %.3e" % np.abs(np.concatenate([inner, outer]) - ours).max())
    elif mode == "warp":
        data = subprocess.run(["exiftool", "-b", "-OpcodeList3", args[0]], check=True,
                              stdout=subprocess.PIPE).stdout
        (count,) = struct.unpack_from(">I", data, 0)
        at = 4
        for _ in range(count):
            opcode, _version, _flags, size = struct.unpack_from(">IIII", data, at)
            at += 16
            if opcode == 1:
                (planes,) = struct.unpack_from(">I", data, at)
                values = struct.unpack_from(">%dd" % (6 * planes + 2), data, at + 4)
                print("warp %.17g %.17g" % (values[-2], values[-1]))
                for p in range(planes):
                    print("plane " + " ".join("%.17g" % v for v in values[6 * p:6 * p + 6]))
            at += size
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
