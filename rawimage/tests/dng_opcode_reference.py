#!/usr/bin/env python3
# Reference of the DNG opcode stages for the tests, written from the DNG 1.4 opcode definitions with numpy.
#
#   dng_opcode_reference.py JOB.json
#
# The job names its input samples, the opcode lists (the bytes of the OpcodeList tags) and the levels, and
# where to write the result (little-endian float64). Mode "sensor": the stored image's 16-bit samples
# (planes interleaved) go through OpcodeList1 (x = v / 65535), the linearization table and OpcodeList2 on the
# active area (x = (v - black) / (white - black)); every opcode stores its result back rounded and limited to
# 0..65535; the result is the whole stored image. Mode "rgb": RGBA float32 rows (top row first) of a chain
# image go through OpcodeList3, each opcode's result rounded to half floats; the result is its RGB.
#
# The choices DNG leaves are the stages' own: pixel centres at +0.5, positions relative to the image's
# bounds; bad samples interpolated along their row and column from the nearest good samples of their colour
# (2 apart in a mosaic, at most 8 steps); warps sampled bilinearly with the edges extended.

import json
import math
import struct
import sys

import numpy as np

SEARCH_STEPS = 8
CHAIN_IDS = (1, 3, 9)  # WarpRectilinear, FixVignetteRadial, GainMap


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        values = struct.unpack(">" + fmt, self.data[self.at:self.at + size])
        self.at += size
        return values if len(values) > 1 else values[0]


def parse_list(data):
    if not data:
        return []
    r = Reader(data)
    ops = []
    for _ in range(r.take("I")):
        op_id, version, flags, size = r.take("IIII")
        params = Reader(data[r.at:r.at + size])
        r.at += size
        if version > 0x01040000 or not 1 <= op_id <= 13:
            continue
        op = {"id": op_id, "optional": bool(flags & 1)}
        if op_id in (1, 2):
            n = params.take("I")
            per = 6 if op_id == 1 else 4
            op["planes"] = [[params.take("d") for _ in range(per)] for _ in range(n)]
            op["cx"], op["cy"] = params.take("dd")
        elif op_id == 3:
            op["k"] = list(params.take("ddddd"))
            op["cx"], op["cy"] = params.take("dd")
        elif op_id == 4:
            op["constant"], op["phase"] = params.take("II")
        elif op_id == 5:
            op["phase"], points, rects = params.take("III")
            op["points"] = [params.take("II") for _ in range(points)]
            op["rects"] = [params.take("IIII") for _ in range(rects)]
        elif op_id == 6:
            op["rect"] = params.take("IIII")
        else:
            op["area"] = params.take("IIIIIIII")
            if op_id == 7:
                op["table"] = np.array([params.take("H") for _ in range(params.take("I"))], dtype=np.float64)
            elif op_id == 8:
                op["coefficients"] = [params.take("d") for _ in range(params.take("I") + 1)]
            elif op_id == 9:
                pv, ph = params.take("II")
                op["spacing"] = params.take("dd")
                op["origin"] = params.take("dd")
                mp = params.take("I")
                op["map"] = np.array([params.take("f") for _ in range(pv * ph * mp)],
                                     dtype=np.float64).reshape(pv, ph, mp)
            else:
                op["values"] = np.array([params.take("f") for _ in range(params.take("I"))], dtype=np.float64)
        ops.append(op)
    return ops


def code16(x):
    return np.floor(np.clip(x, 0.0, 1.0) * 65535.0 + 0.5)


class Grid:
    """Pixels of one list's image: per element its pixel (c, r), its centre (u, v) and a validity mask."""

    def __init__(self, u, v):
        self.u, self.v = u, v
        self.c, self.r = np.floor(u).astype(np.int64), np.floor(v).astype(np.int64)

    def inside(self, b):
        return (self.c >= b[0]) & (self.c < b[2]) & (self.r >= b[1]) & (self.r < b[3])


def frame(b, cx, cy):
    x, y = b[0] + cx * (b[2] - b[0]), b[1] + cy * (b[3] - b[1])
    m = max(math.hypot(px - x, py - y) for px in (b[0], b[2]) for py in (b[1], b[3]))
    return x, y, (m if m > 0 else 1.0)


def on_area(op, g, b, plane):
    top, left, bottom, right, first, count, row_pitch, col_pitch = op["area"]
    if not first <= plane < first + count:
        return np.zeros(g.c.shape, dtype=bool)
    return (g.inside(b) & (g.r >= top) & (g.r < bottom) & (g.c >= left) & (g.c < right)
            & ((g.r - top) % row_pitch == 0) & ((g.c - left) % col_pitch == 0))


def map_step(rel, origin, spacing, points):
    if points <= 1:
        z = np.zeros(rel.shape, dtype=np.int64)
        return z, z, np.zeros(rel.shape)
    f = np.clip((rel - origin) / spacing, 0.0, points - 1.0)
    i0 = np.minimum(np.floor(f).astype(np.int64), points - 2)
    return i0, i0 + 1, f - i0


def map_samples(op, x, plane, sel, g, b):
    op_id = op["id"]
    u, v, c, r = g.u[sel], g.v[sel], g.c[sel], g.r[sel]
    if op_id == 7:
        table = op["table"]
        return table[np.minimum(code16(x), len(table) - 1).astype(np.int64)] / 65535.0
    if op_id == 8:
        return sum(k * x ** i for i, k in enumerate(op["coefficients"]))
    if op_id == 9:
        gains = op["map"]
        pv, ph, mp = gains.shape
        first = op["area"][4]
        layer = gains[:, :, min(plane - first, mp - 1)]
        sv, sh = op["spacing"]
        ov, oh = op["origin"]
        y0, y1, ty = map_step((v - b[1]) / (b[3] - b[1]), ov, sv, pv)
        x0, x1, tx = map_step((u - b[0]) / (b[2] - b[0]), oh, sh, ph)
        top = layer[y0, x0] * (1 - tx) + layer[y0, x1] * tx
        bottom = layer[y1, x0] * (1 - tx) + layer[y1, x1] * tx
        return x * (top * (1 - ty) + bottom * ty)
    if op_id == 3:
        cx, cy, m = frame(b, op["cx"], op["cy"])
        r2 = ((u - cx) ** 2 + (v - cy) ** 2) / (m * m)
        k = op["k"]
        return x * (1 + k[0] * r2 + k[1] * r2 ** 2 + k[2] * r2 ** 3 + k[3] * r2 ** 4 + k[4] * r2 ** 5)
    top, left, _, _, _, _, row_pitch, col_pitch = op["area"]
    if op_id in (10, 12):
        values = op["values"][(r - top) // row_pitch]
    else:
        values = op["values"][(c - left) // col_pitch]
    return x + values if op_id in (10, 11) else x * values


def source_point(op, u, v, plane, b):
    cx, cy, m = frame(b, op["cx"], op["cy"])
    k = op["planes"][min(plane, len(op["planes"]) - 1)]
    dx, dy = (u - cx) / m, (v - cy) / m
    r2 = dx * dx + dy * dy
    if op["id"] == 1:
        f = k[0] + k[1] * r2 + k[2] * r2 ** 2 + k[3] * r2 ** 3
        tx = k[4] * 2 * dx * dy + k[5] * (r2 + 2 * dx * dx)
        ty = k[5] * 2 * dx * dy + k[4] * (r2 + 2 * dy * dy)
        return cx + m * (f * dx + tx), cy + m * (f * dy + ty)
    r = np.sqrt(r2)
    t = np.arctan(r)
    gain = k[0] * t + k[1] * t ** 3 + k[2] * t ** 5 + k[3] * t ** 7
    scale = np.where(r > 0, gain / np.where(r > 0, r, 1.0), 0.0)
    return cx + m * dx * scale, cy + m * dy * scale


def bilinear(values, fx, fy):
    """values[row, col]; fractional indices, edges extended."""
    h, w = values.shape
    fx, fy = np.clip(fx, 0, w - 1), np.clip(fy, 0, h - 1)
    x0, y0 = np.minimum(np.floor(fx).astype(np.int64), w - 1), np.minimum(np.floor(fy).astype(np.int64), h - 1)
    x1, y1 = np.minimum(x0 + 1, w - 1), np.minimum(y0 + 1, h - 1)
    tx, ty = fx - x0, fy - y0
    top = values[y0, x0] * (1 - tx) + values[y0, x1] * tx
    bottom = values[y1, x0] * (1 - tx) + values[y1, x1] * tx
    return top * (1 - ty) + bottom * ty


def usable(op, b, planes, mosaic, image_reason):
    if op["id"] == 6:
        t, l, bo, ri = op["rect"]
        return bo >= t and ri >= l and max(t, b[1]) < min(bo, b[3]) and max(l, b[0]) < min(ri, b[2])
    if image_reason or b[2] <= b[0] or b[3] <= b[1]:
        return False
    if op["id"] in (1, 2):
        return not mosaic and len(op["planes"]) in (1, planes)
    if "area" in op:
        top, left, bottom, right, first, count, row_pitch, col_pitch = op["area"]
        if bottom < top or right < left or row_pitch == 0 or col_pitch == 0 or count == 0 or first >= planes:
            return False
        if max(top, b[1]) >= min(bottom, b[3]) or max(left, b[0]) >= min(right, b[2]):
            return False
        if op["id"] in (10, 12):
            return len(op["values"]) == (bottom - top + row_pitch - 1) // row_pitch
        if op["id"] in (11, 13):
            return len(op["values"]) == (right - left + col_pitch - 1) // col_pitch
    return True


def apply_list(ops, state, b, skip, list_name):
    """state: planes, mosaic, grid g, read(plane) -> x over the grid, write(plane, mask, values), neighbours.
    Answers the bounds after the list; raises for an opcode that must run and cannot."""
    b = list(b)
    for index, op in enumerate(ops):
        if op["id"] in skip:
            continue
        if not usable(op, b, state.planes, state.mosaic, state.image_reason):
            if op["optional"]:
                continue
            raise RuntimeError("%s opcode %d cannot run" % (list_name, index))
        if op["id"] == 6:
            t, l, bo, ri = op["rect"]
            b = [max(b[0], l), max(b[1], t), min(b[2], ri), min(b[3], bo)]
            continue
        state.begin()
        for plane in range(state.planes):
            if op["id"] in (4, 5):
                state.fix_bad(op, plane, b)
            elif op["id"] in (1, 2):
                state.warp(op, plane, b)
            else:
                sel = on_area(op, state.g, b, plane) if "area" in op else state.g.inside(b)
                if sel.any():
                    state.write(plane, sel, map_samples(op, state.read(plane)[sel], plane, sel, state.g, b))
        state.end()
    return b


class Samples:
    """One list's image over normalised values x[row, col, plane]; quantise rounds them as the stage stores
    them after every opcode."""

    def __init__(self, x, g, planes, mosaic, step, quantise, image_reason=None):
        self.x, self.g, self.planes, self.mosaic, self.step, self.quantise = x, g, planes, mosaic, step, quantise
        self.image_reason = image_reason

    def begin(self):
        self.before = self.x.copy()

    def end(self):
        self.x = self.quantise(self.x)

    def read(self, plane):
        return self.before[:, :, plane]

    def write(self, plane, sel, values):
        layer = self.x[:, :, plane]
        layer[sel] = values

    def fix_bad(self, op, plane, b):
        g, x = self.g, self.read(plane)
        inside = g.inside(b)
        if op["id"] == 4:
            bad = inside & (code16(x) == op["constant"])
        else:
            bad = np.zeros(x.shape, dtype=bool)
            listed = set((int(c), int(r)) for r, c in op["points"])
            for t, l, bo, ri in op["rects"]:
                listed.update((c, r) for r in range(t, bo) for c in range(l, ri))
            for (rr, cc) in zip(*np.nonzero(inside)):
                if (int(g.c[rr, cc]), int(g.r[rr, cc])) in listed:
                    bad[rr, cc] = True
        good = inside & ~bad
        h, w = x.shape
        for rr, cc in zip(*np.nonzero(bad)):
            axes = []
            for dr, dc in ((0, self.step), (self.step, 0)):
                sides = []
                for sign in (-1, 1):
                    for k in range(1, SEARCH_STEPS + 1):
                        r2, c2 = rr + sign * k * dr, cc + sign * k * dc
                        if 0 <= r2 < h and 0 <= c2 < w and good[r2, c2]:
                            sides.append((k, x[r2, c2]))
                            break
                    else:
                        sides.append(None)
                if sides[0] and sides[1]:
                    (k0, v0), (k1, v1) = sides
                    axes.append((v0 * k1 + v1 * k0) / (k0 + k1))
                elif sides[0] or sides[1]:
                    axes.append((sides[0] or sides[1])[1])
            if axes:
                self.x[rr, cc, plane] = sum(axes) / len(axes)

    def warp(self, op, plane, b):
        g = self.g
        sel = g.inside(b)
        su, sv = source_point(op, g.u[sel], g.v[sel], plane, b)
        su = np.clip(su, b[0] + 0.5, b[2] - 0.5)
        sv = np.clip(sv, b[1] + 0.5, b[3] - 0.5)
        self.x[:, :, plane][sel] = self.sample(plane, su, sv)


class SensorSamples(Samples):
    """A list's image on the stored samples: rows and columns are the list's own pixels."""

    def sample(self, plane, su, sv):
        return bilinear(self.read(plane), su - 0.5, sv - 0.5)


class ChainSamples(Samples):
    """The chain image: array rows top first, chain y up."""

    def __init__(self, x, g, to_chain, extent, **kw):
        super().__init__(x, g, 3, False, 1, lambda a: a.astype(np.float16).astype(np.float64), **kw)
        self.to_chain, self.extent = to_chain, extent

    def sample(self, plane, su, sv):
        ex, ey, ew, eh = self.extent
        X, Y = self.to_chain(su, sv)
        X = np.clip(X, ex + 0.5, ex + ew - 0.5)
        Y = np.clip(Y, ey + 0.5, ey + eh - 0.5)
        column = X - ex - 0.5
        row = (ey + eh - Y) - 0.5  # top row first
        return bilinear(self.read(plane), column, row)


def sensor(job):
    w, h, planes, mosaic = job["width"], job["height"], job["planes"], job["mosaic"]
    v = np.fromfile(job["input"], dtype="<u2").astype(np.float64).reshape(h, w, planes)
    skip = set(job["skip"])
    step = 2 if mosaic else 1

    def levels(black, rng):
        def quantise(x):
            return (np.clip(np.floor(black + x * rng + 0.5), 0, 65535) - black) / rng
        return quantise

    def grid(width, height):
        cols, rows = np.meshgrid(np.arange(width), np.arange(height))
        return Grid(cols + 0.5, rows + 0.5)

    s1 = SensorSamples(v / 65535.0, grid(w, h), planes, mosaic, step, levels(0.0, 65535.0))
    bounds = apply_list(parse_list(bytes.fromhex(job["list1"])), s1, [0, 0, w, h], skip, "OpcodeList1")
    v = np.clip(np.floor(s1.x * 65535.0 + 0.5), 0, 65535)
    table = np.array(job["table"], dtype=np.float64)
    if len(table):
        v = table[np.minimum(v, len(table) - 1).astype(np.int64)]
    ax, ay, aw, ah = job["activeArea"]
    rows, cols = np.meshgrid(np.arange(ah), np.arange(aw), indexing="ij")
    black = np.zeros((ah, aw, planes))
    for plane in range(planes):
        if mosaic:
            black[:, :, plane] = np.array(job["black"])[(cols & 1) | ((rows & 1) << 1)]
        else:
            black[:, :, plane] = job["black"][min(plane, 3)]
    rng = job["white"] - black
    part = v[ay:ay + ah, ax:ax + aw, :]
    b2 = [min(max(bounds[0] - ax, 0), aw), min(max(bounds[1] - ay, 0), ah),
          min(max(bounds[2] - ax, 0), aw), min(max(bounds[3] - ay, 0), ah)]
    s2 = SensorSamples((part - black) / rng, grid(aw, ah), planes, mosaic, step, levels(black, rng))
    apply_list(parse_list(bytes.fromhex(job["list2"])), s2, b2, skip, "OpcodeList2")
    v[ay:ay + ah, ax:ax + aw, :] = np.clip(np.floor(black + s2.x * rng + 0.5), 0, 65535)
    return v


def rgb(job):
    ex, ey, ew, eh = job["extent"]
    x = np.fromfile(job["input"], dtype="<f4").astype(np.float64).reshape(eh, ew, 4)[:, :, :3].copy()
    ox, oy, sx, sy, du, dv = job["map"]
    cols, rows = np.meshgrid(np.arange(ew), np.arange(eh))
    X = ex + cols + 0.5
    Y = ey + (eh - 1 - rows) + 0.5
    g = Grid(du + (X - ox) / sx, dv + (oy - Y) / sy)

    def to_chain(u, v):
        return ox + (u - du) * sx, oy - (v - dv) * sy

    s3 = ChainSamples(x, g, to_chain, job["extent"])
    apply_list(parse_list(bytes.fromhex(job["list3"])), s3, job["bounds"], set(job["skip"]), "OpcodeList3")
    return s3.x


def main():
    with open(sys.argv[1]) as f:
        job = json.load(f)
    try:
        out = sensor(job) if job["mode"] == "sensor" else rgb(job)
    except RuntimeError as e:
        print("refused: %s" % e)
        return 0
    np.ascontiguousarray(out, dtype="<f8").tofile(job["output"])
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
