"""Input volumes for the end-to-end tests.

head_phantom(): a seeded synthetic head of nested ellipsoids on an oblique,
permuted, anisotropic grid (int16). nibabel_volume(name): a real image from
nibabel's own test data, located in the installed package at run time.
"""
import math
import os

import numpy as np

# (centre mm, semi-axes mm, intensity): drawn in order, later shapes overwrite earlier ones.
HEAD_SHAPES = [
    ((0, -10, 5), (78, 98, 86), 40),     # scalp
    ((0, -10, 5), (72, 92, 80), 15),     # skull
    ((0, -10, 8), (68, 88, 75), 70),     # CSF
    ((0, -10, 10), (64, 84, 70), 120),   # grey matter
    ((0, -10, 14), (50, 68, 52), 190),   # white matter
    ((-12, -6, 18), (7, 24, 11), 45),    # ventricles
    ((12, -6, 18), (7, 24, 11), 45),
    ((0, -14, -8), (16, 22, 14), 150),   # deep grey
    ((0, -62, -38), (40, 26, 22), 100),  # cerebellum
]


def _rotation(rx, ry, rz):
    cx, sx, cy, sy, cz, sz = (f(math.radians(a)) for a in (rx, ry, rz) for f in (math.cos, math.sin))
    Rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    Ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    Rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return Rz @ Ry @ Rx


def head_affine(shape, voxel=(2.4, 2.6, 3.0), angles=(14, -9, 11)):
    """Array axis 0 runs posterior, axis 1 superior, axis 2 left, then the whole grid is rotated."""
    axes = np.array([[0, -1, 0], [0, 0, 1], [-1, 0, 0]], dtype=np.float64).T  # columns: world direction
    lin = _rotation(*angles) @ axes @ np.diag(voxel)
    centre = (np.array(shape, dtype=np.float64) - 1) / 2
    A = np.eye(4)
    A[:3, :3] = lin
    A[:3, 3] = -lin @ centre + np.array([1.5, -4.0, 6.0])
    return A


def head_phantom(shape=(88, 76, 66), seed=3, noise=6.0, dtype=np.int16, **affine_kw):
    """Returns (image in MATLAB index order, 4x4 oblique affine); non-zero exactly inside the head."""
    A = head_affine(shape, **affine_kw)
    idx = np.stack(np.meshgrid(*[np.arange(n, dtype=np.float64) for n in shape], indexing="ij"), axis=-1)
    world = idx @ A[:3, :3].T + A[:3, 3]
    img = np.zeros(shape, dtype=np.float64)
    for c, r, val in HEAD_SHAPES:
        q = (((world - np.array(c)) / np.array(r)) ** 2).sum(axis=-1)
        img[q <= 1] = val
    rng = np.random.default_rng(seed)
    inside = img > 0
    img[inside] += rng.normal(0.0, noise, int(inside.sum()))
    top = np.iinfo(dtype).max if np.issubdtype(dtype, np.integer) else np.inf
    return np.clip(np.rint(img), 1 * inside, top).astype(dtype), A


def nibabel_data_dir():
    import nibabel
    return os.path.join(os.path.dirname(nibabel.__file__), "tests", "data")


NIBABEL_VOLUMES = {"example4d": "example4d.nii.gz", "anatomical": "anatomical.nii"}


def nibabel_volume(name="example4d"):
    """A volume of nibabel's test data: example4d (first volume), anatomical or any file name there."""
    return load_nifti(os.path.join(nibabel_data_dir(), NIBABEL_VOLUMES.get(name, name)))


def load_nifti(path):
    """(image as stored, native byte order, first volume if 4-D; affine) of an image file."""
    import nibabel
    im = nibabel.load(path)
    data = np.asanyarray(im.dataobj)
    if data.ndim == 4:
        data = data[..., 0]
    data = np.ascontiguousarray(data).astype(data.dtype.newbyteorder("="))
    return data, np.asarray(im.affine, dtype=np.float64)
