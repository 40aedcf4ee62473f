"""Runs pipeline_bench on a 256^3 int16 volume and scipy.ndimage.zoom (order 3
and order 1) on the same crop in the same run; prints our times and the
ratios scipy / ours.

    .venv/bin/python bench/pipeline_bench.py build/bench/pipeline_bench
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

from bench_timing import best_ms

try:
    from scipy import ndimage
except ImportError:
    ndimage = None


def main(binary):
    n = 256
    rng = np.random.default_rng(1)
    vol = np.zeros((n, n, n), np.int16)  # z, y, x
    vol[20:n - 20, 30:n - 10, 25:n - 25] = rng.integers(100, 1100, (n - 40, n - 40, n - 50))
    with tempfile.TemporaryDirectory() as d:
        raw = os.path.join(d, "vol.raw")
        vol.tofile(raw)
        out = subprocess.run([binary, raw, str(n)], capture_output=True, text=True,
                             check=True).stdout
    print(out, end="")
    ours = {}
    for line in out.splitlines()[1:]:
        parts = line.rsplit(None, 3)
        ours[(parts[0], int(parts[1]))] = float(parts[2])
    if ndimage is None:
        print("scipy not installed: no peer ratios")
        return 0
    crop = vol[20:n - 20, 30:n - 10, 25:n - 25].astype(np.float32)
    up_shape = [round(s / 0.75) for s in crop.shape]
    up = ndimage.zoom(crop, [u / s for u, s in zip(up_shape, crop.shape)], order=3,
                      mode="nearest", grid_mode=True)
    peers = {
        "cubic 1->0.75mm": best_ms(lambda: ndimage.zoom(
            crop, [u / s for u, s in zip(up_shape, crop.shape)], order=3, mode="nearest",
            grid_mode=True)),
        "trilinear 0.75->1mm": best_ms(lambda: ndimage.zoom(
            up, [s / u for u, s in zip(up.shape, crop.shape)], order=1, mode="nearest",
            grid_mode=True)),
    }
    threads = sorted({t for _, t in ours})
    print("\npeer scipy.ndimage.zoom (1 thread), ratio = scipy ms / our ms")
    for stage, ms in peers.items():
        ratios = "  ".join("%d th: %.1fx" % (t, ms / ours[(stage, t)]) for t in threads)
        print("%-22s scipy %8.1f ms   %s" % (stage, ms, ratios))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
