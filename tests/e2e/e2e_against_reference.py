#!/usr/bin/env python3
"""One end-to-end case: corvale in octave-cli against the Python reference on the same input.

  e2e_against_reference.py INPUT [--fold NAME ...] [--spacing S] [--patch PZ PY PX]
                           [--classes N|spm] [--tpm] [--upsample] [--min-agree F] [--map-tol T]
                           [--keep DIR]

INPUT as for run_reference.py (phantom, nibabel:example4d, a .vol or NIfTI file).
Each --fold NAME names a network pair NAME.mnn (given to corvale) and NAME.onnx
(run by the reference); the default is ref-small in the source tree, and
several --fold options make a cell array of folds. The module is taken from
CORVALE_BUILD_DIR and runs on the CPU with the given patch, so that no memory
preset changes it. Exit status 0 when the results agree (compare_results.py).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare_results  # noqa: E402
import run_reference  # noqa: E402
import volfile  # noqa: E402

SOURCE = os.environ.get("CORVALE_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("CORVALE_BUILD_DIR", os.path.join(SOURCE, "build"))


def octave_text(s):
    return "'" + s.replace("'", "''") + "'"


def octave_call(inp, out, mnn, a, extra_path=()):
    models = "{" + ", ".join(octave_text(m) for m in mnn) + "}"
    fields = ["'compute', 'cpu'", "'verbose', false", "'spacing', %r" % a.spacing,
              "'patch', [%d %d %d]" % tuple(a.patch), "'tpm', %d" % a.tpm, "'upsample', %d" % a.upsample]
    fields.append("'classes', %s" % (octave_text(a.classes) if a.classes.lower() == "spm" else a.classes))
    paths = "".join("addpath(%s); " % octave_text(p) for p in (BUILD, os.path.join(SOURCE, "scripts", "vol"),
                                                              *extra_path))
    outs = "[res, grid] = " if a.upsample else "res = "
    second = "grid" if a.upsample else "A"
    return (paths + "[img, A] = read_vol(%s); " % octave_text(inp) + outs
            + "corvale(img, A, %s, struct(%s)); " % (models, ", ".join(fields))
            + "write_vol(%s, res, %s);" % (octave_text(out), second))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("--fold", action="append")
    ap.add_argument("--spacing", type=float, default=0.75)
    ap.add_argument("--patch", type=int, nargs=3, default=(64, 64, 48))
    ap.add_argument("--classes", default="18")
    ap.add_argument("--tpm", action="store_true")
    ap.add_argument("--upsample", action="store_true")
    ap.add_argument("--min-agree", type=float, default=0.999)
    ap.add_argument("--map-tol", type=float, default=0.02, help="largest map difference allowed (with --tpm)")
    ap.add_argument("--keep", help="directory to keep the input, reference and corvale results in")
    ap.add_argument("--octave-path", action="append", default=[], help=argparse.SUPPRESS)
    a = ap.parse_args(argv)

    folds = a.fold or [os.path.join(SOURCE, "tests", "data", "mnn", "ref-small")]
    work = a.keep or tempfile.mkdtemp(prefix="corvale-e2e-")
    os.makedirs(work, exist_ok=True)
    inp, ref, ours = (os.path.join(work, n) for n in ("input.vol", "reference.vol", "corvale.vol"))
    try:
        ref_args = [a.input, "--write-input", inp, "--out", ref, "--spacing", str(a.spacing),
                    "--patch", *map(str, a.patch), "--classes", a.classes]
        ref_args += ["--tpm"] * a.tpm + ["--upsample"] * a.upsample
        for f in folds:
            ref_args += ["--model", f + ".onnx"]
        run_reference.main(ref_args)
        code = octave_call(inp, ours, [f + ".mnn" for f in folds], a, a.octave_path)
        run = subprocess.run(["octave-cli", "--no-gui", "--norc", "--no-history", "--quiet", "--eval", code])
        if run.returncode != 0:
            print("FAIL: the corvale call in octave-cli ended with status %d" % run.returncode)
            return 1
        mine, grid = volfile.read_vol(ours)
        want, want_grid = volfile.read_vol(ref)
        fails = compare_results.compare(mine, want, min_agree=a.min_agree, map_tol=a.map_tol)
        if a.upsample and not np.allclose(grid, want_grid, rtol=1e-5, atol=1e-4):
            fails.append("grid affine differs:\n%s\nreference:\n%s" % (grid, want_grid))
        for f in fails:
            print("FAIL: " + f)
        return 1 if fails else 0
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
