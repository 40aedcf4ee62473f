"""Hand-checked cases of the reference pipeline (no network needed except the last case)."""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
import reference_pipeline as rp  # noqa: E402
import volfile  # noqa: E402


def affine_from_columns(cols, t=(0, 0, 0)):
    A = np.eye(4)
    A[:3, :3] = np.array(cols, dtype=np.float64).T
    A[:3, 3] = t
    return A


class PointwiseFold:
    """Stands in for a network: class scores are fixed affine functions of each voxel's value."""

    def __init__(self, w, b):
        self.w = np.asarray(w, np.float32)[:, None, None, None]
        self.b = np.asarray(b, np.float32)[:, None, None, None]
        self.path = "pointwise"
        self.calls = 0

    def run(self, patch):
        self.calls += 1
        return (self.w * patch[None] + self.b).astype(np.float32)


class Orientation(unittest.TestCase):
    def test_axis_choice_table(self):
        cases = [
            # columns of the linear part, expected perm, expected flip
            (((0, -1, 0), (0, 0, 1.5), (-2, 0, 0)), (1, 2, 0), (-1, 1, -1)),
            (((1, 1, 0), (-1, 1, 0), (0, 0, 1)), (0, 1, 2), (1, 1, 1)),      # 45 degrees: lower row
            (((0, 0, 0), (0, 2, 0), (0, 0, 0)), (0, 1, 2), (1, 1, 1)),       # zero columns: lowest free row
            (((0, 3, 0), (0, 5, 1), (1, 0, 0)), (1, 2, 0), (1, 1, 1)),       # greedy: row 1 already taken
            (((-0.0, 0, 0), (0, 1, 0), (0, 0, 1)), (0, 1, 2), (1, 1, 1)),    # -0.0 counts as non-negative
        ]
        for cols, perm, flip in cases:
            p, f = rp.axes_to_canonical(rp.affine_to_float(affine_from_columns(cols)))
            self.assertEqual((tuple(p), tuple(f)), (perm, flip), cols)

    def test_agrees_with_nibabel_on_oblique_grids(self):
        import nibabel as nib
        for seed in range(20):
            rng = np.random.default_rng(seed)
            cols = np.diag(rng.uniform(0.7, 3, 3)) @ np.eye(3)[rng.permutation(3)] * rng.choice([-1, 1], 3)
            A = np.eye(4)
            A[:3, :3] = fixtures._rotation(*rng.uniform(-15, 15, 3)) @ cols
            ornt = nib.orientations.io_orientation(A)
            p, f = rp.axes_to_canonical(rp.affine_to_float(A))
            self.assertEqual(list(ornt[:, 0].astype(int)), p)
            self.assertEqual(list(ornt[:, 1].astype(int)), f)

    def test_canonical_voxel_keeps_its_world_point(self):
        img, A = fixtures.head_phantom(shape=(9, 7, 5), noise=0)
        img = np.arange(img.size, dtype=np.float32).reshape(img.shape)
        Af = rp.affine_to_float(A)
        perm, flip = rp.axes_to_canonical(Af)
        canon = rp.to_canonical(img, perm, flip)
        M = rp.canonicalize_affine(Af, perm, flip, img.shape)
        self.assertEqual(canon.shape, tuple(img.shape[perm.index(k)] for k in (2, 1, 0)))
        for k in [(0, 0, 0), (8, 6, 4), (3, 1, 2)]:
            val = img[k]
            z, y, x = (int(i) for i in np.argwhere(canon == val)[0])
            np.testing.assert_allclose(M @ [x, y, z, 1], Af.astype(np.float64) @ [*k, 1], atol=1e-3)
        np.testing.assert_array_equal(rp.from_canonical(canon, perm, flip), img)

    def test_flip_example_and_nibabel_canonical(self):
        import nibabel as nib
        A = affine_from_columns(((-1, 0, 0), (0, 1, 0), (0, 0, 1)), t=(5, 6, 7))
        perm, flip = rp.axes_to_canonical(rp.affine_to_float(A))
        M = rp.canonicalize_affine(rp.affine_to_float(A), perm, flip, (4, 3, 2))
        self.assertEqual((M[0, 0], M[0, 3]), (1, 5 - 3))
        img, A = fixtures.head_phantom(shape=(12, 10, 8))
        ref = nib.as_closest_canonical(nib.Nifti1Image(img, A)).get_fdata(dtype=np.float32)
        perm, flip = rp.axes_to_canonical(rp.affine_to_float(A))
        np.testing.assert_array_equal(rp.to_canonical(img, perm, flip), ref.transpose(2, 1, 0))


class Resampling(unittest.TestCase):
    def test_new_shape(self):
        self.assertEqual(rp.compute_new_shape([3, 1, 10], [1, 1, 1], [2, 2.5, 1]), [2, 0, 10])
        self.assertEqual(rp.compute_new_shape([100], [1], [0.75]), [133])

    def test_trilinear_ramp(self):
        out = rp.resample_trilinear(np.array([[[0, 4]]], np.float32), (1, 1, 4))
        np.testing.assert_array_equal(out.ravel(), [0, 1, 3, 4])

    def test_cubic_ramp(self):
        # Source coordinates -0.25, 0.25, ..., 3.25; Catmull-Rom is exact on a ramp away from the clamped edges.
        out = rp.resample_cubic(np.arange(4, dtype=np.float32)[:, None, None], (8, 1, 1)).ravel()
        np.testing.assert_array_equal(
            out, [-0.0703125, 0.1796875, 0.7265625, 1.25, 1.75, 2.2734375, 2.8203125, 3.0703125])
        same = np.random.default_rng(1).standard_normal((5, 6, 7)).astype(np.float32)
        np.testing.assert_array_equal(rp.resample_cubic(same, same.shape), same)
        np.testing.assert_array_equal(rp.resample_trilinear(same, same.shape), same)


class SlidingWindow(unittest.TestCase):
    def test_steps_and_gaussian(self):
        self.assertEqual(rp.compute_steps(300, 128, 0.5), [0, 57, 115, 172])
        self.assertEqual(rp.compute_steps(128, 128, 0.5), [0])
        g = rp.gaussian_map((16, 16, 8))
        self.assertEqual(g[8, 8, 4], 10)
        self.assertAlmostEqual(float(g[9, 8, 4]), 10 * np.exp(-0.125), places=5)  # sigma 2 along z
        self.assertAlmostEqual(float(g[8, 8, 5]), 10 * np.exp(-0.5), places=5)    # sigma 1 along x
        self.assertGreater(g.min(), 0)

    def test_pointwise_network_and_fold_mean(self):
        vol = np.random.default_rng(2).standard_normal((20, 11, 13)).astype(np.float32)
        folds = [PointwiseFold([1, -1], [0, 0]), PointwiseFold([3, 1], [2, 0])]
        s = rp.sliding_window(vol, folds, (8, 16, 4), 2)  # y is padded, z and x tiled
        np.testing.assert_allclose(s[0], 2 * vol + 1, rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(s[1], 0 * vol, atol=1e-5)
        self.assertEqual(folds[0].calls, len(rp.compute_steps(20, 8, .5)) * len(rp.compute_steps(13, 4, .5)))


class WholeCall(unittest.TestCase):
    # Box of 1s and 3s (z-scores -1 and +1) on a permuted, flipped 1 mm grid at spacing 1: every
    # resampling is the identity, so the labels must reproduce the input classes voxel for voxel.
    def setUp(self):
        self.img = np.zeros((10, 7, 9), np.int16)
        self.img[2:5, 1:5, 3:7] = 1
        self.img[5:8, 1:5, 3:7] = 3
        self.A = affine_from_columns(((0, 0, -1), (1, 0, 0), (0, -1, 0)), t=(10, -3, 4))
        self.fold = PointwiseFold([0, -1, 1], [-10, 0, 0])
        self.opts = dict(spacing=1.0, patch=(8, 8, 4), classes=3)

    def test_labels_on_input_grid(self):
        lab = rp.segment(self.img, self.A, None, self.opts, folds=[self.fold])
        self.assertEqual((lab.dtype, lab.shape), (np.uint8, self.img.shape))
        np.testing.assert_array_equal(lab, np.select([self.img == 1, self.img == 3], [1, 2], 0))

    def test_maps_and_upsample(self):
        maps = rp.segment(self.img, self.A, None, dict(self.opts, tpm=True), folds=[self.fold])
        self.assertEqual(maps.shape, self.img.shape + (3,))
        np.testing.assert_allclose(maps.sum(axis=-1), 1, atol=1e-6)
        np.testing.assert_array_equal(maps[..., 0][self.img == 0], 1)
        lab, N = rp.segment(self.img, np.eye(4), None, dict(self.opts, upsample=True, spacing=0.5),
                            folds=[self.fold])
        self.assertEqual(lab.shape, (20, 14, 18))
        np.testing.assert_allclose(N, [[.5, 0, 0, -.25], [0, .5, 0, -.25], [0, 0, .5, -.25], [0, 0, 0, 1]])

    def test_one_voxel_box_at_coarse_spacing(self):
        # The model grid of a 1-voxel box at 4 mm rounds to 0; the run keeps one voxel per axis.
        img = np.zeros((6, 5, 4), np.float64)
        img[2, 3, 1] = 7
        lab = rp.segment(img, self.A, None, dict(self.opts, spacing=4.0), folds=[self.fold])
        self.assertEqual(lab.shape, img.shape)
        self.assertEqual(int(lab[2, 3, 1]), 1)  # a constant box z-scores to 0: -10, 0, 0 -> class 1
        self.assertEqual(int(np.count_nonzero(lab)), 1)

    def test_spm_background_and_volume_file(self):
        fold = PointwiseFold(np.linspace(-1, 1, 18), np.zeros(18))
        lab = rp.segment(self.img, self.A, None, dict(self.opts, classes="spm"), folds=[fold])
        self.assertTrue(np.all(lab[self.img == 0] == 5))
        path = os.path.join(os.environ.get("CORVALE_BUILD_DIR", "."), "e2e_selftest.vol")
        volfile.write_vol(path, lab, self.A)
        back, A = volfile.read_vol(path)
        os.remove(path)
        np.testing.assert_array_equal(back, lab)
        np.testing.assert_array_equal(A, self.A)


SOURCE = os.environ.get("CORVALE_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class VolumeFileInOctave(unittest.TestCase):
    def test_round_trip_through_octave(self):
        img, A = fixtures.head_phantom(shape=(5, 4, 3))
        with tempfile.TemporaryDirectory() as d:
            a, b = os.path.join(d, "a.vol"), os.path.join(d, "b.vol")
            volfile.write_vol(a, img, A)
            code = ("addpath('%s'); [x, M] = read_vol('%s'); assert(isa(x, 'int16'));"
                    " assert(isequal(size(x), [5 4 3])); write_vol('%s', single(x) * 2, M);"
                    % (os.path.join(SOURCE, "scripts", "vol"), a, b))
            subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", code], check=True)
            back, M = volfile.read_vol(b)
        self.assertEqual(back.dtype, np.float32)
        np.testing.assert_array_equal(back, img.astype(np.float32) * 2)
        np.testing.assert_array_equal(M, A)


class RefSmall(unittest.TestCase):
    def test_real_volume_gives_several_classes(self):
        model = os.path.join(SOURCE, "tests", "data", "mnn", "ref-small.onnx")
        img, A = fixtures.nibabel_volume("anatomical")
        lab = rp.segment(img, A, model, dict(spacing=1.5, patch=(32, 32, 24)))
        frac = np.bincount(lab.ravel(), minlength=18) / lab.size
        self.assertGreaterEqual(int((frac >= 0.01).sum()), 3, frac)


if __name__ == "__main__":
    unittest.main(verbosity=1)
