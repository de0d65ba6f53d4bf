#!/usr/bin/env python3
"""Writes an RGB test picture as 8-bit YCbCr 4:2:2 rows, each pair of pixels one data unit of
TIFF 6.0 section 21 (Y0 Y1 Cb Cr; JFIF's full-range equations, chroma averaged over the pair), and
beside it what a reader must hand out: Y, Cb, Cr for every pixel, both pixels of a pair with the
pair's chroma, as little-endian 16-bit values. An odd last column repeats its pixel into the unit.

usage: write-ycbcr422.py WIDTH HEIGHT ROWS_OUT EXPECTED_OUT
"""
import sys

import numpy as np


def main():
    width, height = int(sys.argv[1]), int(sys.argv[2])
    rng = np.random.default_rng(55)
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), (x + y) % 256], axis=-1)
    rgb = np.clip(rgb + rng.integers(-20, 21, rgb.shape), 0, 255).astype(np.float64)
    if width % 2:
        rgb = np.concatenate([rgb, rgb[:, -1:, :]], axis=1)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    luma = 0.299 * r + 0.587 * g + 0.114 * b
    cb = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b
    cr = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b
    to8 = lambda v: np.clip(np.rint(v), 0, 255).astype(np.uint8)
    luma = to8(luma)
    cb = to8((cb[:, 0::2] + cb[:, 1::2]) / 2)
    cr = to8((cr[:, 0::2] + cr[:, 1::2]) / 2)
    units = np.stack([luma[:, 0::2], luma[:, 1::2], cb, cr], axis=-1)
    units.tofile(sys.argv[3])
    pixels = np.stack([luma, np.repeat(cb, 2, axis=1), np.repeat(cr, 2, axis=1)], axis=-1)[:, :width, :]
    pixels.astype("<u2").tofile(sys.argv[4])


if __name__ == "__main__":
    main()
