"""The same-colour 5x5 mean of an X-Trans mosaic: each channel at every pixel is the mean of the samples of
that colour within two pixels (inside the image). Used as the baseline the reconstruction must beat.

xtrans_baseline.py MOSAIC WIDTH HEIGHT COLOURS OUT: MOSAIC uint16, COLOURS 36 uint8 (row-major 6x6 pattern
of the first pixel), OUT float32 interleaved RGB.
"""
import sys

import numpy as np


def box5(a):
    padded = np.pad(a, 2)
    h, w = a.shape
    out = np.zeros_like(a)
    for dy in range(5):
        for dx in range(5):
            out += padded[dy:dy + h, dx:dx + w]
    return out


def main(argv):
    w, h = int(argv[2]), int(argv[3])
    mosaic = np.fromfile(argv[1], dtype=np.uint16).astype(np.float64).reshape(h, w)
    pattern = np.fromfile(argv[4], dtype=np.uint8).reshape(6, 6)
    colours = np.tile(pattern, (h // 6 + 1, w // 6 + 1))[:h, :w]
    out = np.zeros((h, w, 3), dtype=np.float32)
    for c in range(3):
        mask = (colours == c).astype(np.float64)
        out[:, :, c] = box5(mosaic * mask) / box5(mask)
    out.tofile(argv[5])


if __name__ == "__main__":
    main(sys.argv)
