"""NIfTI reading and writing of 256^3 images: ours on one thread and on all
threads beside nibabel, case by case in the same run. Median wall times of
--reps calls; ratio = nibabel ms / our ms; minor page faults of our first and
second call beside the pages of the volume a read returns (writes return
none), and of nibabel's second call.

    .venv/bin/python bench/nifti_bench.py build/bench/nifti_bench [--reps 5]

Images: an int16 volume (a box of noise, read plain and as .nii.gz written by
nibabel, by gzip -6 and by our own compressor), a uint8 label volume of 18
classes in shells, the int16 volume as float32, and a float32 probability map
(smooth, zero outside the head). nibabel reads with as_closest_canonical and
get_fdata(float32), as our reader does; it writes gzip at its default level 1,
ours at level 6.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import nibabel as nib


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def peer(f, reps):
    """Median ms of reps calls of f and the minor faults of the second call."""
    ms, flt = [], []
    for _ in range(reps):
        f0 = faults()
        t0 = time.perf_counter()
        f()
        ms.append((time.perf_counter() - t0) * 1e3)
        flt.append(faults() - f0)
    return statistics.median(ms), flt[1] if reps > 1 else -1


def images(n=256):
    rng = np.random.default_rng(1)
    data = np.zeros((n, n, n), np.int16)
    data[25:231, 30:246, 20:236] = rng.normal(600, 200, (206, 216, 216)).astype(np.int16)
    c = (np.arange(n) - n / 2) / (0.42 * n)
    r = np.sqrt(c[:, None, None] ** 2 + (c[None, :, None] / 1.2) ** 2 + (c[None, None, :] / 0.9) ** 2)
    labels = np.where(r < 1, 1 + np.minimum(16, (r * 17).astype(np.int32)), 0).astype(np.uint8)
    maps = np.where(r < 1, np.exp(-((r - 0.6) / 0.2) ** 2), 0).astype(np.float32)
    return data, labels, maps


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    all_threads = os.cpu_count() or 1
    data, labels, maps = images()
    aff = np.diag([-1.0, 1.0, 1.0, 1.0])
    aff[:3, 3] = [128, -128, -128]
    with tempfile.TemporaryDirectory() as d:
        p = lambda name: os.path.join(d, name)
        img = nib.Nifti1Image(data, aff)
        img.to_filename(p("nibabel.nii"))
        img.to_filename(p("nibabel.nii.gz"))
        with open(p("gzip.nii.gz"), "wb") as f:
            subprocess.run(["gzip", "-6", "-c", p("nibabel.nii")], stdout=f, check=True)
        subprocess.run([args.binary, "compress", p("nibabel.nii"), p("ours.nii.gz")], check=True)
        arrays = {"labels": labels, "float32": data.astype(np.float32), "maps": maps}
        for name, a in arrays.items():
            nib.Nifti1Image(a, aff).to_filename(p(name + "_src.nii"))

        def nib_read(path):
            return lambda: nib.as_closest_canonical(nib.load(path)).get_fdata(dtype=np.float32)

        def nib_write(name, ext):
            image = nib.Nifti1Image(arrays[name], aff)
            return lambda: image.to_filename(p("peer" + ext))

        cases = []  # (row, our arguments, nibabel call)
        for f in ("nibabel.nii", "ours.nii.gz", "nibabel.nii.gz", "gzip.nii.gz"):
            cases.append(("read " + f, ["read", p(f)], nib_read(p(f))))
        for name, kind in (("labels", "labels"), ("float32", "maps"), ("maps", "maps")):
            for ext in (".nii", ".nii.gz"):
                cases.append(("write %s%s" % (name, ext), [kind, p(name + "_src.nii"), p("ours" + ext)],
                              nib_write(name, ext)))

        def ours(threads, case_args):
            env = dict(os.environ, BREVIO_THREADS=str(threads))
            out = subprocess.run([args.binary, str(args.reps)] + case_args, env=env, capture_output=True,
                                 text=True, check=True).stdout.split()
            return float(out[0]), int(out[1]), int(out[2]), int(out[3])

        print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
        head = "%-22s %12s %7s  %18s  %18s  %s"
        print(head % ("case", "nibabel ms", "faults", "ours 1 th (ratio)", "ours %d th (ratio)" % all_threads,
                      "our faults 1st/2nd call, output pages"))
        for row, case_args, nib_call in cases:
            one = ours(1, case_args)
            nib_ms, nib_faults = peer(nib_call, args.reps)
            many = ours(all_threads, case_args)
            print("%-22s %12.1f %7d  %8.1f (%5.2fx)  %8.1f (%5.2fx)  %d/%d, %d" % (
                row, nib_ms, nib_faults, one[0], nib_ms / one[0], many[0], nib_ms / many[0], many[1], many[2],
                many[3]))
        print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
