#!/usr/bin/env python3
"""Camera values of the 24 ColorChecker patches through the DNG colour model, for one camera profile.

Usage: colorchecker_reference.py d50|dual4500|forward

Prints, one item a line: "cm1 ..." (9 numbers), "cm2 ..." or nothing, "fm1 ...", "fm2 ...", "ill1 N",
"ill2 N", "neutral r g b", then 24 lines "patch L a b r g b": the published CIELAB D50 values and the
camera values (0..1 of the white level) a camera of that profile records under the shot's light.
"""
import sys

import numpy as np

# CIELAB (D50) of the 24 patches, the maker's published values (post-2014 formulation).
LAB = np.array([
    [37.54, 14.37, 14.92], [64.66, 19.27, 17.50], [49.32, -3.82, -22.54], [43.46, -12.74, 22.72],
    [54.94, 9.61, -24.79], [70.48, -32.26, -0.37], [62.73, 35.83, 56.50], [39.43, 10.75, -45.17],
    [50.57, 48.64, 16.67], [30.10, 22.54, -20.87], [71.77, -24.13, 58.19], [71.51, 18.24, 67.37],
    [28.37, 15.42, -49.80], [54.38, -39.72, 32.27], [42.43, 51.05, 28.62], [81.80, 2.67, 80.41],
    [50.63, 51.28, -14.12], [49.57, -29.71, -28.32], [95.19, -1.03, 2.93], [81.29, -0.57, 0.44],
    [66.89, -0.75, -0.06], [50.76, -0.13, 0.14], [35.63, -0.46, -0.48], [20.64, 0.07, -0.46],
])
D50 = np.array([0.96422, 1.0, 0.82521])

# A camera's XYZ-to-camera matrices under standard light A (17) and D65 (21).
CM_A = np.array([[0.6071, -0.0747, -0.0856], [-0.7653, 1.5365, 0.2441], [-0.2025, 0.2553, 0.7315]])
CM_D65 = np.array([[0.6347, -0.0479, -0.0972], [-0.8297, 1.5954, 0.2480], [-0.1968, 0.2131, 0.7649]])
BRADFORD = np.array([[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]])


def lab_to_xyz(lab):
    fy = (lab[:, 0] + 16) / 116
    fx = fy + lab[:, 1] / 500
    fz = fy - lab[:, 2] / 200
    e, k = 216 / 24389, 24389 / 27

    def inv(f):
        return np.where(f ** 3 > e, f ** 3, (116 * f - 16) / k)

    y = np.where(lab[:, 0] > k * e, fy ** 3, lab[:, 0] / k)
    return np.stack([inv(fx), y, inv(fz)], axis=1) * D50


def xy_to_xyz(x, y):
    return np.array([x / y, 1.0, (1 - x - y) / y])


def planckian_xy(t):
    # Kim et al.'s cubic fit of the Planckian locus (1667 K to 25000 K).
    if t <= 4000:
        x = -0.2661239e9 / t ** 3 - 0.2343589e6 / t ** 2 + 0.8776956e3 / t + 0.179910
    else:
        x = -3.0258469e9 / t ** 3 + 2.1070379e6 / t ** 2 + 0.2226347e3 / t + 0.240390
    if t <= 2222:
        y = -1.1063814 * x ** 3 - 1.34811020 * x ** 2 + 2.18555832 * x - 0.20219683
    elif t <= 4000:
        y = -0.9549476 * x ** 3 - 1.37418593 * x ** 2 + 2.09137015 * x - 0.16748867
    else:
        y = 3.0817580 * x ** 3 - 5.87338670 * x ** 2 + 3.75112997 * x - 0.37001483
    return x, y


def adapt(src, dst):
    """Linear Bradford adaptation from white src to white dst (XYZ)."""
    s, d = BRADFORD @ src, BRADFORD @ dst
    return np.linalg.inv(BRADFORD) @ np.diag(d / s) @ BRADFORD


def weight(t, t1=2856.0, t2=6504.0):
    """Weight of the first matrix at correlated colour temperature t (inverse-temperature blend)."""
    return float(np.clip((1 / t - 1 / t2) / (1 / t1 - 1 / t2), 0, 1))


def main():
    case = sys.argv[1]
    xyz = lab_to_xyz(LAB)
    out = []
    if case == "d50":
        cm = CM_D65
        white = D50
        neutral = cm @ white
        camera = (cm @ xyz.T).T
        out += ["cm1 " + " ".join(map(repr, cm.ravel())), "ill1 23"]
    else:
        x, y = planckian_xy(4500.0)
        white = xy_to_xyz(x, y)
        g = weight(4500.0)
        cm = g * CM_A + (1 - g) * CM_D65
        neutral = cm @ white
        out += ["cm1 " + " ".join(map(repr, CM_A.ravel())), "cm2 " + " ".join(map(repr, CM_D65.ravel())),
                "ill1 17", "ill2 21"]
        if case == "dual4500":
            # The scene's colours seen under the 4500 K light.
            camera = (cm @ adapt(D50, white) @ xyz.T).T
        elif case == "forward":
            # Forward matrices: camera (white-balanced to the reference neutral) to XYZ D50, one per
            # illuminant, each mapping the unit neutral to D50.
            def forward(m, light):
                n = m @ light
                return adapt(light, D50) @ np.linalg.inv(m) @ np.diag(n)
            fm1 = forward(CM_A, xy_to_xyz(*planckian_xy(2856.0)))
            fm2 = forward(CM_D65, xy_to_xyz(0.31271, 0.32902))
            fm = g * fm1 + (1 - g) * fm2
            camera = (np.diag(neutral) @ np.linalg.inv(fm) @ xyz.T).T
            out += ["fm1 " + " ".join(map(repr, fm1.ravel())), "fm2 " + " ".join(map(repr, fm2.ravel()))]
        else:
            raise SystemExit("unknown case " + case)
    # The brightest channel of the white patch at 0.8 of the white level.
    scale = 0.8 / camera[18].max()
    n = neutral / neutral.max()
    out.append("neutral " + " ".join(map(repr, n)))
    for lab, c in zip(LAB, camera * scale):
        out.append("patch " + " ".join(map(repr, list(lab) + list(c))))
    print("\n".join(out))


if __name__ == "__main__":
    main()
