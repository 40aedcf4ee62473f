#!/usr/bin/env python3
"""Writes the bundled sample volume of the main job: a seeded synthetic head (uint8, 64x64x56,
about 3.4 mm voxels on an oblique grid) as a volume file that scripts/vol/read_vol.m loads.

  make_sample_volume.py [OUT]   (default tests/data/sample/head64.vol)
"""
import os
import sys

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import fixtures  # noqa: E402
import volfile  # noqa: E402

SHAPE, VOXEL = (64, 64, 56), (3.4, 3.2, 3.6)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "data", "sample", "head64.vol")
    img, affine = fixtures.head_phantom(shape=SHAPE, voxel=VOXEL, dtype=np.uint8)
    volfile.write_vol(out, img, affine)
    print("%s: %s %s, %d bytes" % (os.path.relpath(out), "x".join(map(str, img.shape)), img.dtype, os.path.getsize(out)))


if __name__ == "__main__":
    main()
