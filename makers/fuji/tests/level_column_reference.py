#!/usr/bin/env python3
# Level column of a Super CCD raw image from its camera-to-output matrix T (9 numbers, row by row), its
# white level and the record's camera-to-XYZ diagonal: u = inverse(T) (1, 1, 1), scaled to a largest
# element of 1, times the rounded white level and the largest scale. Also the level factor of the wide
# layout, 65535 (smallest / largest scale) / largest level.
import sys

import numpy as np

values = [float(v) for v in sys.argv[1:]]
T = np.array(values[0:9]).reshape(3, 3)
white = np.floor(values[9] + 0.5)
s = np.array(values[10:13])
u = np.linalg.inv(T) @ np.ones(3)
u = u / u.max()
levels = u * white * s.max()
print("levels", " ".join("%.17g" % v for v in levels))
print("wideFactor %.17g" % (65535.0 * s.min() / s.max() / levels.max()))
