"""Orientation against nibabel: for a table of affines (all 48 axis
permutations and flips with unequal voxel sizes, oblique affines, and the
affines of nibabel's own NIfTI test files) the orientation record, the
canonical affine and the canonical voxels equal io_orientation and
as_closest_canonical."""
import itertools
import os
import subprocess
import sys

import numpy as np
import nibabel as nib
from nibabel.orientations import io_orientation


# nibabel's own NIfTI test images, named: other files may sit beside them.
NIBABEL_FILES = ("anatomical.nii", "example4d.nii.gz", "example_nifti2.nii.gz", "functional.nii",
                 "reoriented_anat_moved.nii", "resampled_anat_moved.nii", "standard.nii.gz")


def rotation(ax, deg):
    t = np.deg2rad(deg)
    c, s = np.cos(t), np.sin(t)
    i, j = [(1, 2), (0, 2), (0, 1)][ax]
    r = np.eye(3)
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def affine_table():
    sizes = np.array([0.7, 1.3, 2.1])
    out = []
    for p in itertools.permutations(range(3)):
        for signs in itertools.product([1, -1], repeat=3):
            lin = np.zeros((3, 3))
            for a in range(3):
                lin[p[a], a] = signs[a] * sizes[a]
            out.append(lin)
    rng = np.random.default_rng(7)
    for k in range(12):
        p = out[rng.integers(len(out))]
        r = rotation(k % 3, rng.uniform(-25, 25)) @ rotation((k + 1) % 3, rng.uniform(-25, 25))
        out.append(r @ p)
    res = []
    for lin in out:
        a = np.eye(4)
        a[:3, :3] = lin
        a[:3, 3] = rng.uniform(-90, 90, 3)
        res.append(a)
    data_dir = os.path.join(os.path.dirname(nib.__file__), "tests", "data")
    for name in NIBABEL_FILES:
        res.append(nib.load(os.path.join(data_dir, name)).affine)  # a file that cannot load fails the test
    return res


def main(probe):
    affines = affine_table()
    dims = (4, 3, 5)
    rng = np.random.default_rng(3)
    cases, text = [], []
    for a in affines:
        a32 = a.astype(np.float32).astype(np.float64)
        vox = rng.integers(-1000, 1000, dims).astype(np.float32)
        cases.append((a32, vox))
        text.append(" ".join("%.9g" % v for v in a32.ravel()))
        text.append("%d %d %d" % dims)
        text.append(" ".join("%.9g" % v for v in vox.ravel(order="F")))
    out = subprocess.run([probe], input="\n".join(text) + "\n", capture_output=True,
                         text=True, check=True).stdout.split("\n")
    fails = 0
    for n, (a, vox) in enumerate(cases):
        head = [int(v) for v in out[3 * n].split()]
        m = np.array([float(v) for v in out[3 * n + 1].split()]).reshape(4, 4)
        can = np.array([float(v) for v in out[3 * n + 2].split()], dtype=np.float32)
        ornt = io_orientation(a)
        img = nib.as_closest_canonical(nib.Nifti1Image(vox, a))
        ref = np.asarray(img.dataobj, dtype=np.float32)
        ok = (list(ornt[:, 0].astype(int)) == head[0:3]
              and list(ornt[:, 1].astype(int)) == head[3:6]
              and list(ref.shape) == head[6:9]
              and np.allclose(m, img.affine, rtol=1e-6, atol=1e-4)
              and np.array_equal(can, ref.ravel(order="F")))
        if not ok:
            fails += 1
            print("mismatch for affine\n", a, "\nours", head, "\n", m, "\nnibabel", ornt, "\n",
                  img.affine)
    print("%d affines, %d mismatches" % (len(cases), fails))
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
