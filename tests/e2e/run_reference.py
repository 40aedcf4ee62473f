#!/usr/bin/env python3
"""Writes the reference result of a corvale call on one input, for the end-to-end tests.

  run_reference.py INPUT --out RESULT [--write-input IMAGE] [--model M.onnx ...]
                   [--spacing S] [--patch PZ PY PX] [--classes N|spm] [--tpm] [--tpm-t T]
                   [--upsample] [--stats]

INPUT is "phantom" (the seeded synthetic head), "nibabel:NAME" (NAME one of
example4d, anatomical or a file name in nibabel's test data), a volume file
(.vol) or a NIfTI file. --write-input stores the exact array and affine given
to the reference as a volume file, so that Octave can hand the same input to
corvale (scripts/vol/read_vol.m). RESULT is a volume file (.vol: class uint8 for
labels, single for maps; its affine is the output grid's affine in the
upsample mode, else the input affine) or a numpy file (.npy, result only).
The default model is the ONNX form of ref-small in the source tree.
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
import reference_pipeline as rp  # noqa: E402
import volfile  # noqa: E402


def default_model():
    src = os.environ.get("CORVALE_SOURCE_DIR", os.path.join(HERE, "..", ".."))
    return os.path.join(src, "tests", "data", "mnn", "ref-small.onnx")


def load_input(source):
    if source == "phantom":
        return fixtures.head_phantom()
    if source.startswith("nibabel:"):
        return fixtures.nibabel_volume(source[len("nibabel:"):])
    if source.endswith(".vol"):
        return volfile.read_vol(source)
    return fixtures.load_nifti(source)


def class_fractions(labels):
    return np.bincount(labels.ravel(), minlength=1) / labels.size


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("--out", required=True)
    ap.add_argument("--write-input")
    ap.add_argument("--model", action="append")
    ap.add_argument("--spacing", type=float, default=0.75)
    ap.add_argument("--patch", type=int, nargs=3, default=(256, 256, 192), metavar=("PZ", "PY", "PX"))
    ap.add_argument("--classes", default="18")
    ap.add_argument("--tpm", action="store_true")
    ap.add_argument("--tpm-t", type=float, default=1.0)
    ap.add_argument("--upsample", action="store_true")
    ap.add_argument("--stats", action="store_true", help="print the share of each label")
    a = ap.parse_args(argv)

    img, affine = load_input(a.input)
    if a.write_input:
        volfile.write_vol(a.write_input, img, affine)
    classes = a.classes if a.classes.lower() == "spm" else int(a.classes)
    opts = dict(spacing=a.spacing, patch=a.patch, classes=classes, tpm=a.tpm, tpm_t=a.tpm_t, upsample=a.upsample)
    result = rp.segment(img, affine, a.model or [default_model()], opts)
    out_affine = affine
    if a.upsample:
        result, out_affine = result
    if a.out.endswith(".npy"):
        np.save(a.out, result)
    else:
        volfile.write_vol(a.out, result, out_affine)
    if a.stats:
        labels = result if result.dtype == np.uint8 else np.argmax(result, axis=-1)
        for c, f in enumerate(class_fractions(labels)):
            if f > 0:
                print("class %2d  %6.2f %%" % (c, 100 * f))
    return 0


if __name__ == "__main__":
    sys.exit(main())
