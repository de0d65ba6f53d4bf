#!/usr/bin/env python3
# The 51 radial scales (radii i / 50) of the maker lens kinds, and the maker vignette gains, from the
# values the parsers read.
#
#   sony W H E1..Em                       kind 4: crop size and the signed parameters
#   olympus w h W0 H0 a b c s             kind 6: default crop, full size, coefficients
#   panasonic w h D c3 c2 c1 c0 o3 o2 o1 o0
#                                         kind 1: default crop, scaled reference radius, inner and
#                                         outer fits of the inverse
#   fuji8 W H Wc Hc R1..Rn / P1..Pn       kind 8: the model's full and cropped sizes, the file's ratios
#                                         and percentages
#   fuji10 W H Wc Hc R1..Rn / P1..Pn      kind 10: the same through the curves
#   nikon W1 H1 W2 H2 n v1 E1..Em         kind 9: active and crop sizes, count, value 1, entries
#   fujivig V1..Vn                        vignette kind 1: the table's values
#   nikonvig s E1..Em                     vignette kind 2: scale and entries
import sys

import numpy as np

P = np.arange(51) / 50.0


def table(x, X, Y):
    # Piecewise linear, the end values outside.
    X, Y = np.asarray(X, dtype=np.float64), np.asarray(Y, dtype=np.float64)
    i = np.searchsorted(X, x, side="right")
    if i == len(X):
        return Y[-1]
    if i == 0:
        return Y[0]
    lo = i - 1
    t = min(max(abs(x - X[lo]) / max(abs(X[i] - X[lo]), 1e-9), 0.0), 1.0)
    return (1 - t) * Y[lo] + t * Y[i]


def sony(a):
    W, H, E = a[0], a[1], np.array(a[2:])
    m = len(E)
    R = np.arange(m) / (m - 1) if m > 1 else np.zeros(1)
    u = 1 + E * (-1.0 / 16384)
    u = np.where(np.abs(u) < 1e-9, np.where(u > 0, 1e-9, -1e-9), u)
    V = 1 / u
    N = V[-1] if E[-1] >= 0 else table(H / np.hypot(W, H), R, V)
    V = V / N
    return [table(p, R, V) for p in P]


def olympus(a):
    w, h, W0, H0, ka, kb, kc, s = a
    q = P ** 2 * (w * w + h * h) / (W0 * W0 + H0 * H0)
    return s + ka * s ** 3 * q + kb * s ** 5 * q ** 2 + kc * s ** 7 * q ** 3


def panasonic(a):
    w, h, D = a[0], a[1], a[2]
    inner, outer = a[3:7], a[7:11]
    i = np.arange(51)
    q = 0.0004 * i ** 2 * ((w * w + h * h) / 4) / D ** 2
    out = []
    for qi in q:
        c3, c2, c1, c0 = inner if qi < 0.25 else outer
        out.append(min(((c3 * qi + c2) * qi + c1) * qi + c0, 1.0))
    return out


def curve(samples, lo, hi):
    # Samples spread evenly over [lo, hi], linear between them and extrapolated from the end intervals.
    samples = np.asarray(samples, dtype=np.float64)
    n = len(samples)

    def f(x):
        t = (np.asarray(x, dtype=np.float64) - lo) / (hi - lo) * (n - 1)
        k = np.clip(np.floor(t), 0, n - 2).astype(np.int64)
        return samples[k] + (t - k) * (samples[k + 1] - samples[k])
    return f


def inverse_over(g, lo, hi):
    # The inverse of an increasing g over [lo, hi] on a fine grid.
    r = np.linspace(lo, hi, 400001)
    y = g(r)
    return lambda x: np.interp(x, y, r)


def fuji_pairs(a):
    W, H, Wc, Hc = a[:4]
    rest = a[4:]
    n = len(rest) // 2
    R, Pc = list(rest[:n]), list(rest[n:])
    if R[0] > 0:
        R, Pc = [0.0] + R, [0.0] + Pc
    return W, H, Wc, Hc, np.array(R), np.array(Pc)


def finite_or_one(v):
    return np.where(np.isfinite(v), v, 1.0)


def fuji8(a):
    W, H, Wc, Hc, R, Pc = fuji_pairs(a)
    n = len(R)
    T = R * 100 / (Pc + 100)
    if Pc[-1] > 0:
        scale = R[-1] / T[-1]
    else:
        v = (H / 4) / np.hypot(H / 4, W / 2)
        i = 1
        while i < n - 1 and not R[i] > v:
            i += 1
        gap = R[i] - R[i - 1]
        t = (v - R[i - 1]) / gap if gap != 0 else 0.0
        scale = v / (t * T[i] + (1 - t) * T[i - 1])
    if not np.isfinite(scale) or scale == 0:
        scale = 1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        F = finite_or_one(np.where(T == 0, 1 / scale, R / (T * scale)))
    return [table(p, R, F) for p in P]


def fuji10(a):
    W, H, Wc, Hc, R, Pc = fuji_pairs(a)
    A = 100 / (Pc + 100)
    if Pc[-1] > 0:
        A = A / A[-1]
    D = float(np.float32(np.hypot(H / 2, W / 2)))
    Dc = float(np.float32(np.hypot(Hc / 2, Wc / 2)))
    c1 = curve(A, R[0] * D, R[-1] * D)
    c2 = lambda r: np.where(r < 1e-5, r, r * c1(r))
    i2 = inverse_over(c2, 0.0, D)
    x = R * Dc
    with np.errstate(divide="ignore", invalid="ignore"):
        F = finite_or_one(np.where(x < 1e-5, 1.0, i2(x) / x))
    return [table(p, R, F) for p in P]


def nikon(a):
    f = np.float32
    W1, H1, W2, H2, n, v1 = a[:6]
    E = np.array(a[6:])
    m = len(E)
    B = 100 / (E + 100)
    A = np.array([f(k) / f(n - 1) for k in range(m)], dtype=np.float32).astype(np.float64)
    if v1 == 3:
        B = B / B[-1]
    D1 = float(np.sqrt(f(W1) * f(W1) + f(H1) * f(H1)))
    D2 = float(np.sqrt(f(W2) * f(W2) + f(H2) * f(H2)))
    c1 = curve(B, A[0] * D1, A[-1] * D1)
    c2 = lambda r: np.where(r < 1e-5, r, r * c1(r))
    i2 = inverse_over(c2, 0.0, D1)
    out = []
    for i in range(51):
        x = float(f(i) * f(D2) / f(50))
        out.append(1.0 if x < 1e-5 else float(i2(x)) / x)
    return out


def fujivig(a):
    return [float(np.float32(100.0 / v)) for v in a]


def nikonvig(a):
    s = np.float32(a[0])
    return [float(np.exp2(np.float32(e) * s, dtype=np.float32)) for e in a[1:]]


def main():
    mode, a = sys.argv[1], [float(v) for v in sys.argv[2:] if v != "/"]
    values = {"sony": sony, "olympus": olympus, "panasonic": panasonic, "fuji8": fuji8, "fuji10": fuji10, "nikon": nikon,
              "fujivig": fujivig, "nikonvig": nikonvig}[mode](a)
    print("values", " ".join("%.17g" % v for v in values))


main()
