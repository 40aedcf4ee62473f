#!/usr/bin/env python3
"""Output sizes of 3D convolution and transposed convolution on one-operator
networks: our CPU runtime (operators kept whole, as the engine runs them) and
MNN 3.5.0's Python runtime on the same model file, at two input sizes run in
one session, against the sizes from the formulas written out below.

  test_conv_output_sizes.py RUN_MODEL_BINARY
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

SRC = os.environ["CORVALE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "mnn"))
import make_ref_nets  # noqa: E402
from test_ref_oracles import run_mnn  # noqa: E402

RUN = sys.argv[1]
CIN, COUT = 2, 3
# Odd and even extents on every axis, so that floor and ceil differ.
SIZES = [(7, 6, 5), (4, 9, 8)]

# (operator, kernel, strides (d, h, w), pad or "same", dilation, output padding)
CASES = [
    ("conv", 3, (1, 1, 1), 1, 1, None),
    ("conv", 3, (2, 2, 1), 1, 1, None),
    ("conv", 2, (2, 2, 2), 0, 1, None),
    ("conv", 3, (2, 2, 2), 2, 2, None),
    ("conv", 3, (1, 1, 1), "same", 1, None),
    ("conv", 3, (2, 1, 2), "same", 1, None),
    ("conv", 3, (1, 2, 1), "same", 2, None),
    ("deconv", 3, (2, 2, 2), 1, 1, (1, 1, 1)),
    ("deconv", 3, (2, 1, 2), 1, 1, (0, 0, 1)),
    ("deconv", 2, (2, 2, 2), 0, 1, (0, 0, 0)),
    ("deconv", 3, (2, 2, 1), 1, 2, (1, 1, 0)),
    ("deconv", 3, (1, 1, 1), "same", 1, (0, 0, 0)),
    # output padding does not enter a SAME size
    ("deconv", 3, (2, 1, 2), "same", 1, (1, 0, 1)),
    ("deconv", 3, (1, 2, 2), "same", 2, (0, 0, 0)),
]


def expected(op, k, stride, pad, d, outpad, size):
    out = []
    for a, n in enumerate(size):
        s = stride[a]
        if op == "conv" and pad == "same":
            out.append(-(-n // s))  # ceil(in / stride)
        elif op == "conv":
            out.append((n + 2 * pad - d * (k - 1) - 1) // s + 1)
        elif pad == "same":
            out.append(n * s)
        else:
            out.append((n - 1) * s - 2 * pad + d * (k - 1) + 1 + outpad[a])
    return [1, COUT] + out


def main():
    failures = []
    env = dict(os.environ, VELK_DISABLE_GEOM_CONV3D="1", VELK_DISABLE_GEOM_DECONV3D="1")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "op.mnn")
        args = []
        for k, size in enumerate(SIZES):
            fin = os.path.join(tmp, "%d.in" % k)
            np.zeros((1, CIN) + size, np.float32).tofile(fin)
            args += [fin, os.path.join(tmp, "%d.out" % k)] + [str(n) for n in size]
        for case in CASES:
            op, k, stride, pad, d, outpad = case
            g = make_ref_nets.Graph(1)
            if op == "conv":
                out = g.conv("input", CIN, COUT, k, stride, pad, dilation=d)
            else:
                out = g.deconv("input", CIN, COUT, k, stride, pad, dilation=d, outpad=outpad)
            make_ref_nets.write_n3d(g, out, CIN, path)
            res = subprocess.run([RUN, path, "2"] + args, capture_output=True, text=True, env=env)
            if res.returncode != 0:
                failures.append("%s: runtime failed: %s" % (case, res.stderr.strip()))
                continue
            lines = res.stdout.strip().splitlines()
            for size, line in zip(SIZES, lines):
                want = expected(op, k, stride, pad, d, outpad, size)
                ours = [int(v) for v in line.split(" types")[0].split()[1:]]
                peer = list(run_mnn(path, np.zeros((1, CIN) + size, np.float32)).shape)
                print("%-46s in %-10s want %-18s ours %-18s MNN %s" % (case, size, want, ours, peer))
                if ours != want:
                    failures.append("%s at %s: ours %s, want %s" % (case, size, ours, want))
                if peer != want:
                    failures.append("%s at %s: MNN %s, want %s" % (case, size, peer, want))
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
