"""NIfTI reading and writing of a 256^3 int16 image: ours (1 and all threads)
against nibabel in the same run; ratio = nibabel ms / our ms.

    .venv/bin/python bench/nifti_bench.py build/bench/nifti_bench
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import nibabel as nib

from bench_timing import best_ms


def main(binary):
    rng = np.random.default_rng(1)
    n = 256
    data = np.zeros((n, n, n), np.int16)
    data[25:231, 30:246, 20:236] = rng.normal(600, 200, (206, 216, 216)).astype(np.int16)
    aff = np.diag([-1.0, 1.0, 1.0, 1.0])
    aff[:3, 3] = [128, -128, -128]
    with tempfile.TemporaryDirectory() as d:
        plain = os.path.join(d, "nibabel.nii")
        nibgz = os.path.join(d, "nibabel.nii.gz")
        gzipgz = os.path.join(d, "gzip.nii.gz")
        img = nib.Nifti1Image(data, aff)
        img.to_filename(plain)
        img.to_filename(nibgz)
        with open(gzipgz, "wb") as f:
            subprocess.run(["gzip", "-6", "-c", plain], stdout=f, check=True)
        out = subprocess.run([binary, d, plain, nibgz, gzipgz], capture_output=True, text=True,
                             check=True).stdout
        ours = {}
        for line in out.splitlines():
            name, th, ms = line.rsplit(None, 2)
            ours.setdefault(name.strip(), {})[int(th)] = float(ms)

        def nib_read(p):
            return lambda: nib.as_closest_canonical(nib.load(p)).get_fdata(dtype=np.float32)

        labels = nib.Nifti1Image(np.zeros(data.shape, np.uint8), aff)
        maps = nib.Nifti1Image(data.astype(np.float32), aff)
        peers = {
            "read nibabel.nii": nib_read(plain),
            "read ours.nii.gz": nib_read(os.path.join(d, "ours.nii.gz")),
            "read nibabel.nii.gz": nib_read(nibgz),
            "read gzip.nii.gz": nib_read(gzipgz),
            "write labels.nii": lambda: labels.to_filename(os.path.join(d, "l.nii")),
            "write float32.nii": lambda: maps.to_filename(os.path.join(d, "m.nii")),
            "write labels.nii.gz": lambda: labels.to_filename(os.path.join(d, "l.nii.gz")),
            "write float32.nii.gz": lambda: maps.to_filename(os.path.join(d, "m.nii.gz")),
        }
        threads = sorted({t for v in ours.values() for t in v})
        print("%-24s %10s  %s" % ("case", "nibabel ms",
                                 "  ".join("ours %d th ms (ratio)" % t for t in threads)))
        for name, f in peers.items():
            ms = best_ms(f)
            cols = "  ".join("%8.1f (%5.1fx)      " % (ours[name][t], ms / ours[name][t])
                             for t in threads)
            print("%-24s %10.1f  %s" % (name, ms, cols))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
