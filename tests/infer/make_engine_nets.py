#!/usr/bin/env python3
"""Writes the small networks of the engine tests with the reference-network writer.

  make_engine_nets.py OUTDIR

strided.mnn: one 3D convolution 1 -> 6 with stride (2,2,1): its output extents
differ from the input's. flat.mnn: a 1x1x1 convolution 1 -> 18 whose output is
reshaped to [N, C, Z, Y*X], a 4-dimensional output. head.mnn: a 1x1x1
convolution 1 -> 18, a second fold beside the reference network.
two_channels.mnn: a 1x1x1 convolution 2 -> 18, a model for two input channels.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mnn"))
import make_ref_nets as ref  # noqa: E402


def strided(path):
    g = ref.Graph(11)
    out = g.conv("input", 1, 6, 3, (2, 2, 1), 1)
    ref.write_n3d(g, out, 1, path)


def head(path):
    g = ref.Graph(13)
    out = g.conv("input", 1, 18, 1, (1, 1, 1), 0)
    ref.write_n3d(g, out, 1, path)


def two_channels(path):
    g = ref.Graph(14)
    out = g.conv("input", 2, 18, 1, (1, 1, 1), 0)
    ref.write_n3d(g, out, 2, path)


def flat(path):
    g = ref.Graph(12)
    g.conv("input", 1, 18, 1, (1, 1, 1), 0)
    w = ref.N3dWriter()
    dims = w.ivec([1, 1, -1, -1, -1])
    p = w.table(3, [(0, "off", dims), (1, "i32", 1), (2, "i8", ref.NCHW)])
    x = w.tensor("input", ref.NCHW)
    w.op(ref.OP_INPUT, [], [x], "input", ref.P_INPUT, p)
    kind, ins, y, a = g.nodes[0]
    c = w.conv3d(ref.OP_CONV3D, x, y, a)
    c = w.convert(c, ref.NCHW, y + "___tr4out")
    p = w.table(2, [(0, "off", w.ivec([0, 0, 0, -1])), (1, "i8", ref.NCHW)])
    out = w.tensor("output", ref.NCHW)
    w.op(ref.OP_RESHAPE, [c], [out], "output", ref.P_RESHAPE, p)
    with open(path, "wb") as f:
        f.write(w.finish(1, "output"))


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    strided(os.path.join(outdir, "strided.mnn"))
    flat(os.path.join(outdir, "flat.mnn"))
    head(os.path.join(outdir, "head.mnn"))
    two_channels(os.path.join(outdir, "two_channels.mnn"))


if __name__ == "__main__":
    main()
