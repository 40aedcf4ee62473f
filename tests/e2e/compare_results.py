#!/usr/bin/env python3
"""Compares a corvale result with the reference result (both volume files).

  compare_results.py OURS.vol REFERENCE.vol [--min-agree 0.999] [--min-classes 3]
                     [--class-share 0.01] [--map-tol 0.02]

Labels: the share of voxels with equal labels must reach --min-agree, and the
reference must give at least --min-classes labels that each take --class-share
of the voxels or more (agreement on a one-class answer proves nothing).
Probability maps: the per-voxel argmax is compared the same way and the largest
absolute difference must stay within --map-tol. Exit status 0 on success.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import volfile  # noqa: E402


def compare(ours, ref, min_agree=0.999, min_classes=3, class_share=0.01, map_tol=0.02):
    """Returns a list of failure texts (empty when the results agree)."""
    fails = []
    if ours.shape != ref.shape or ours.dtype != ref.dtype:
        return ["shape/class differ: %s %s vs reference %s %s" % (ours.shape, ours.dtype, ref.shape, ref.dtype)]
    if ref.dtype == np.float32:
        diff = float(np.nanmax(np.abs(ours - ref))) if ref.size else 0.0
        print("largest map difference %.3g" % diff)
        if not diff <= map_tol:
            fails.append("largest map difference %.4g > %.4g" % (diff, map_tol))
        ours, ref = np.argmax(ours, axis=-1), np.argmax(ref, axis=-1)
    agree = float(np.mean(ours == ref)) if ref.size else 1.0
    share = np.bincount(ref.ravel().astype(np.int64)) / max(ref.size, 1)
    big = int((share >= class_share).sum())
    print("agreement %.5f over %d voxels; reference classes with >= %.1f %%: %d" % (
        agree, ref.size, 100 * class_share, big))
    if agree < min_agree:
        fails.append("label agreement %.5f < %.5f" % (agree, min_agree))
    if big < min_classes:
        fails.append("reference has only %d classes of >= %.1f %% (shares %s)" % (
            big, 100 * class_share, np.round(share, 4).tolist()))
    return fails


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("ours")
    ap.add_argument("reference")
    ap.add_argument("--min-agree", type=float, default=0.999)
    ap.add_argument("--min-classes", type=int, default=3)
    ap.add_argument("--class-share", type=float, default=0.01)
    ap.add_argument("--map-tol", type=float, default=0.02)
    a = ap.parse_args(argv)
    ours, _ = volfile.read_vol(a.ours)
    ref, _ = volfile.read_vol(a.reference)
    fails = compare(ours, ref, a.min_agree, a.min_classes, a.class_share, a.map_tol)
    for f in fails:
        print("FAIL: " + f)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
