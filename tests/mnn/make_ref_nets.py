#!/usr/bin/env python3
"""Writes the reference 3D U-Nets (and one-operator networks) as ONNX graphs
and as n3d model files of the runtime, from the same seeded weights.

  make_ref_nets.py NET OUTDIR [--seed N]

NET is ref-small, ref-full or one of the one-operator networks (op-conv,
op-conv-s221, op-conv-same-s2, op-conv-dil2, op-conv-relu, op-conv-relu6,
op-deconv-dil2, op-deconv, op-deconv-s121, op-deconv-same-s2, op-deconv-same-k4,
op-deconv-same-k2, op-inorm, op-lrelu, op-concat, op-head).
Writes OUTDIR/NET.onnx and OUTDIR/NET.mnn.

The n3d file keeps every 3D convolution whole (Convolution3D / ConvTranspose3D
with a Convolution3D parameter) and writes instance normalisation as
Reshape -> LayerNorm -> Reshape (shape from a Shape op) -> Scale, with the
layout conversions (ConvertTensor) the stock converter would insert.
"""
import argparse
import os
import sys

import flatbuffers
import numpy as np

# Operator types and parameter tags of the model format.
OP_INPUT, OP_CONCAT, OP_RELU, OP_RESHAPE, OP_SCALE, OP_SHAPE = 34, 10, 69, 73, 77, 80
OP_CONV3D, OP_CONVERT, OP_DECONV3D, OP_LAYERNORM = 113, 129, 268, 603
P_NONE, P_AXIS, P_INPUT, P_RELU, P_RESHAPE, P_SCALE = 0, 4, 21, 51, 55, 58
P_CONVERT, P_CONV3D, P_LAYERNORM = 66, 80, 88
NCHW, NHWC, NC4HW4 = 0, 1, 2
SRC_ONNX = 3
PAD_SAME = 2


class Graph:
    """Network in ONNX terms: nodes over named tensors, weights as numpy arrays."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return "%s%d" % (base, self.count)

    # pad: the leading and trailing pad of every axis, or "same" (SAME padding).
    # act: a following "relu" or "relu6": its own operator in the ONNX form, the
    # convolution's fused relu / relu6 flag in the n3d file.
    def conv(self, x, cin, cout, k, stride, pad, dilation=1, act=None):
        fan_in = cin * k ** 3
        w = (self.rng.standard_normal((cout, cin, k, k, k)) * np.sqrt(2.0 / fan_in)).astype(np.float32)
        b = (self.rng.standard_normal(cout) * 0.1).astype(np.float32)
        y = self.name("conv")
        self.nodes.append(("conv", [x], y, dict(w=w, b=b, stride=list(stride), pad=pad, k=k, dilation=dilation,
                                                act=act)))
        return y

    # outpad: output padding per axis; by default 1 along the axes of stride 2.
    # same_pads: the leading pads the n3d file stores with SAME padding (zeros);
    # the ONNX form has SAME_UPPER alone.
    def deconv(self, x, cin, cout, k, stride, pad, dilation=1, outpad=None, same_pads=None):
        fan_in = cin * k ** 3
        w = (self.rng.standard_normal((cin, cout, k, k, k)) * np.sqrt(2.0 / fan_in)).astype(np.float32)
        b = (self.rng.standard_normal(cout) * 0.1).astype(np.float32)
        if outpad is None:
            outpad = [1 if s == 2 else 0 for s in stride]
        y = self.name("up")
        self.nodes.append(("deconv", [x], y, dict(w=w, b=b, stride=list(stride), pad=pad, k=k, dilation=dilation,
                                                  outpad=list(outpad), same_pads=same_pads or [0, 0, 0])))
        return y

    def inorm(self, x, c):
        scale = (1.0 + 0.2 * self.rng.standard_normal(c)).astype(np.float32)
        bias = (0.1 * self.rng.standard_normal(c)).astype(np.float32)
        y = self.name("norm")
        self.nodes.append(("inorm", [x], y, dict(scale=scale, bias=bias)))
        return y

    def lrelu(self, x):
        y = self.name("act")
        self.nodes.append(("lrelu", [x], y, {}))
        return y

    def concat(self, a, b):
        y = self.name("cat")
        self.nodes.append(("concat", [a, b], y, {}))
        return y

    def conv_block(self, x, cin, c, stride):
        x = self.lrelu(self.inorm(self.conv(x, cin, c, 3, stride, 1), c))
        return self.lrelu(self.inorm(self.conv(x, c, c, 3, (1, 1, 1), 1), c))


def unet(g, feats, strides, classes=18):
    skips = []
    x = "input"
    cin = 1
    for f, s in zip(feats, strides):
        x = g.conv_block(x, cin, f, s)
        skips.append(x)
        cin = f
    for k in range(len(feats) - 1, 0, -1):
        x = g.deconv(x, feats[k], feats[k - 1], 3, strides[k], 1)
        x = g.concat(x, skips[k - 1])
        x = g.conv_block(x, 2 * feats[k - 1], feats[k - 1], (1, 1, 1))
    return g.conv(x, feats[0], classes, 1, (1, 1, 1), 0)


def build(net, seed):
    g = Graph(seed)
    if net == "ref-small":
        out = unet(g, [4, 8, 16, 16], [(1, 1, 1), (2, 2, 2), (2, 2, 1), (2, 2, 2)])
        return g, out, 1
    if net == "ref-full":
        out = unet(g, [32, 64, 128, 256, 320, 320, 320], [(1, 1, 1)] + [(2, 2, 2)] * 6)
        return g, out, 1
    cin = 3
    one = {
        "op-conv": lambda: g.conv("input", cin, 5, 3, (1, 1, 1), 1),
        "op-conv-s221": lambda: g.conv("input", cin, 6, 3, (2, 2, 1), 1),
        "op-conv-same-s2": lambda: g.conv("input", cin, 6, 3, (2, 2, 2), "same"),
        "op-conv-dil2": lambda: g.conv("input", cin, 5, 3, (1, 1, 1), 2, dilation=2),
        "op-conv-relu": lambda: g.conv("input", cin, 5, 3, (1, 1, 1), 1, act="relu"),
        "op-conv-relu6": lambda: g.conv("input", cin, 5, 3, (2, 2, 1), 1, act="relu6"),
        "op-deconv-dil2": lambda: g.deconv("input", cin, 5, 3, (2, 2, 2), 1, dilation=2),
        "op-deconv": lambda: g.deconv("input", cin, 5, 3, (2, 2, 2), 1),
        "op-deconv-s121": lambda: g.deconv("input", cin, 6, 3, (1, 2, 1), 1),
        "op-deconv-same-s2": lambda: g.deconv("input", cin, 4, 3, (2, 2, 2), "same", outpad=[0, 0, 0]),
        "op-deconv-same-k4": lambda: g.deconv("input", cin, 4, 4, (2, 1, 2), "same", outpad=[1, 0, 0],
                                              same_pads=[1, 2, 0]),
        "op-deconv-same-k2": lambda: g.deconv("input", cin, 4, 2, (1, 2, 2), "same", outpad=[0, 1, 0]),
        "op-inorm": lambda: g.inorm("input", cin),
        "op-lrelu": lambda: g.lrelu("input"),
        "op-concat": lambda: g.concat("input", g.lrelu("input")),
        "op-head": lambda: g.conv("input", cin, 18, 1, (1, 1, 1), 0),
    }
    if net not in one:
        sys.exit("unknown network: " + net)
    return g, one[net](), cin


def write_onnx(g, out, cin, path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    nodes, inits = [], []

    def init(name, arr):
        inits.append(numpy_helper.from_array(arr, name))
        return name

    for kind, ins, y, a in g.nodes:
        if kind in ("conv", "deconv"):
            w = init(y + "_w", a["w"])
            b = init(y + "_b", a["b"])
            attrs = dict(kernel_shape=[a["k"]] * 3, strides=a["stride"])
            if a["pad"] == "same":
                attrs["auto_pad"] = "SAME_UPPER"
            else:
                attrs["pads"] = [a["pad"]] * 6
            if a["dilation"] != 1:
                attrs["dilations"] = [a["dilation"]] * 3
            if kind == "conv":
                act = a["act"]
                conv_out = y + "_pre" if act else y
                nodes.append(helper.make_node("Conv", [ins[0], w, b], [conv_out], **attrs))
                if act == "relu":
                    nodes.append(helper.make_node("Relu", [conv_out], [y]))
                elif act == "relu6":
                    lo = init(y + "_lo", np.float32(0.0))
                    hi = init(y + "_hi", np.float32(6.0))
                    nodes.append(helper.make_node("Clip", [conv_out, lo, hi], [y]))
            else:
                nodes.append(helper.make_node("ConvTranspose", [ins[0], w, b], [y], output_padding=a["outpad"], **attrs))
        elif kind == "inorm":
            s = init(y + "_s", a["scale"])
            b = init(y + "_b", a["bias"])
            nodes.append(helper.make_node("InstanceNormalization", [ins[0], s, b], [y], epsilon=1e-5))
        elif kind == "lrelu":
            nodes.append(helper.make_node("LeakyRelu", ins, [y], alpha=0.01))
        elif kind == "concat":
            nodes.append(helper.make_node("Concat", ins, [y], axis=1))
    nodes.append(helper.make_node("Identity", [out], ["output"]))
    graph = helper.make_graph(
        nodes, "unet", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, cin, "Z", "Y", "X"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)


class N3dWriter:
    """Emits the operator list of an n3d file with flatbuffers' builder."""

    def __init__(self):
        self.b = flatbuffers.Builder(1 << 20)
        self.ops = []
        self.tensors = []
        self.fmt = {}

    def tensor(self, name, fmt):
        self.tensors.append(name)
        self.fmt[len(self.tensors) - 1] = fmt
        return len(self.tensors) - 1

    def ivec(self, xs):
        return self.b.CreateNumpyVector(np.asarray(xs, dtype=np.int32))

    def fvec(self, xs):
        return self.b.CreateNumpyVector(np.ascontiguousarray(xs, dtype=np.float32).ravel())

    def table(self, nslots, fields):
        """fields: (slot, kind, value) with kind 'off', 'i32', 'u8', 'i8', 'f32', 'bool'."""
        b = self.b
        b.StartObject(nslots)
        for slot, kind, value in fields:
            if kind == "off":
                b.PrependUOffsetTRelativeSlot(slot, value, 0)
            elif kind == "i32":
                b.PrependInt32Slot(slot, value, value + 1)  # always written
            elif kind == "u8":
                b.PrependUint8Slot(slot, value, value + 1)
            elif kind == "i8":
                b.PrependInt8Slot(slot, value, value + 1)
            elif kind == "f32":
                b.PrependFloat32Slot(slot, value, value + 1.0)
            elif kind == "bool":
                b.PrependBoolSlot(slot, value, not value)
        return b.EndObject()

    def op(self, optype, ins, outs, name, ptag=P_NONE, param=None, default_fmt=None):
        name_off = self.b.CreateString(name)
        iv, ov = self.ivec(ins), self.ivec(outs)
        fields = [(0, "off", iv), (3, "off", name_off), (4, "off", ov), (5, "i32", optype)]
        if param is not None:
            fields += [(1, "u8", ptag), (2, "off", param)]
        if default_fmt is not None:
            fields.append((6, "i8", default_fmt))
        self.ops.append(self.table(8, fields))

    def convert(self, t, dest, name):
        p = self.table(2, [(0, "i8", self.fmt[t]), (1, "i8", dest)])
        y = self.tensor(name, dest)
        self.op(OP_CONVERT, [t], [y], name, P_CONVERT, p)
        return y

    def as_fmt(self, t, fmt, name):
        return t if self.fmt[t] == fmt else self.convert(t, fmt, name + "___tr4" + self.tensors[t])

    def conv3d(self, optype, x, y, a):
        w = a["w"]
        cout, cin = (w.shape[0], w.shape[1]) if optype == OP_CONV3D else (w.shape[1], w.shape[0])
        k = a["k"]
        same = a["pad"] == "same"
        pads = a.get("same_pads", [0] * 3) if same else [a["pad"]] * 3
        common_fields = [(0, "off", self.ivec([a["dilation"]] * 3)), (1, "off", self.ivec(a["stride"])),
                         (2, "off", self.ivec([k] * 3)), (3, "off", self.ivec(pads)),
                         (5, "i32", cin), (6, "i32", cout), (9, "i32", 1)]
        if same:
            common_fields.append((4, "i8", PAD_SAME))
        if a.get("act"):
            common_fields.append((7 if a["act"] == "relu" else 8, "bool", True))
        if optype == OP_DECONV3D:
            common_fields.append((10, "off", self.ivec(a["outpad"])))
        wv, bv = self.fvec(w), self.fvec(a["b"])
        common = self.table(12, common_fields)
        p = self.table(4, [(0, "off", common), (1, "off", wv), (2, "off", bv)])
        x = self.as_fmt(x, NC4HW4, y)
        out = self.tensor(y, NC4HW4)
        self.op(optype, [x], [out], y, P_CONV3D, p)
        return out

    def inorm(self, x, y, a):
        x = self.as_fmt(x, NC4HW4, y)
        dims = self.ivec([0, 0, -1])
        p = self.table(2, [(0, "off", dims), (1, "i8", NCHW)])
        flat = self.tensor(y + "_flat", NC4HW4)
        self.op(OP_RESHAPE, [x], [flat], y + "_flat", P_RESHAPE, p)
        flat = self.convert(flat, NCHW, y + "_flat___tr4ln")
        axis = self.ivec([-1])
        p = self.table(7, [(0, "off", axis), (1, "f32", 1e-5), (4, "i32", 1)])
        ln = self.tensor(y + "_ln", NCHW)
        self.op(OP_LAYERNORM, [flat], [ln], y + "_ln", P_LAYERNORM, p)
        shp = self.tensor(y + "_shape", NCHW)
        self.op(OP_SHAPE, [x], [shp], y + "_shape", default_fmt=NCHW)
        p = self.table(2, [(1, "i8", NCHW)])
        back = self.tensor(y + "_back", NCHW)
        self.op(OP_RESHAPE, [ln, shp], [back], y + "_back", P_RESHAPE, p)
        back = self.convert(back, NC4HW4, y + "_back___tr4" + y)
        c = len(a["scale"])
        p = self.table(3, [(0, "i32", c), (1, "off", self.fvec(a["scale"])), (2, "off", self.fvec(a["bias"]))])
        out = self.tensor(y, NC4HW4)
        self.op(OP_SCALE, [back], [out], y, P_SCALE, p)
        return out

    def finish(self, cin, out_name):
        b = self.b
        ops = self.ops
        b.StartVector(4, len(ops), 4)
        for o in reversed(ops):
            b.PrependUOffsetTRelative(o)
        oplist = b.EndVector()
        names = [b.CreateString(n) for n in self.tensors]
        b.StartVector(4, len(names), 4)
        for n in reversed(names):
            b.PrependUOffsetTRelative(n)
        tnames = b.EndVector()
        out = b.CreateString(out_name)
        b.StartVector(4, 1, 4)
        b.PrependUOffsetTRelative(out)
        outnames = b.EndVector()
        biz = b.CreateString("corvale")
        version = b.CreateString("3.5.0")
        extra = self.table(3, [(2, "off", version)])
        net = self.table(12, [(0, "off", biz), (2, "off", extra), (3, "off", oplist), (4, "off", outnames),
                              (6, "i8", SRC_ONNX), (7, "off", tnames), (8, "i32", 0)])
        b.Finish(net)
        return bytes(b.Output())


def write_n3d(g, out, cin, path):
    w = N3dWriter()
    dims = w.ivec([1, cin, -1, -1, -1])
    p = w.table(3, [(0, "off", dims), (1, "i32", 1), (2, "i8", NCHW)])
    ids = {"input": w.tensor("input", NCHW)}
    w.op(OP_INPUT, [], [ids["input"]], "input", P_INPUT, p)
    for kind, ins, y, a in g.nodes:
        xs = [ids[i] for i in ins]
        if kind == "conv":
            ids[y] = w.conv3d(OP_CONV3D, xs[0], y, a)
        elif kind == "deconv":
            ids[y] = w.conv3d(OP_DECONV3D, xs[0], y, a)
        elif kind == "inorm":
            ids[y] = w.inorm(xs[0], y, a)
        elif kind == "lrelu":
            p = w.table(1, [(0, "f32", 0.01)])
            t = w.tensor(y, w.fmt[xs[0]])
            w.op(OP_RELU, xs, [t], y, P_RELU, p)
            ids[y] = t
        elif kind == "concat":
            xs = [w.as_fmt(x, NC4HW4, y) for x in xs]
            p = w.table(1, [(0, "i32", 1)])
            t = w.tensor(y, NC4HW4)
            w.op(OP_CONCAT, xs, [t], y, P_AXIS, p)
            ids[y] = t
    last = ids[out]
    if w.fmt[last] != NCHW:
        t = w.tensor("output", NCHW)
        p = w.table(2, [(0, "i8", w.fmt[last]), (1, "i8", NCHW)])
        w.op(OP_CONVERT, [last], [t], "output", P_CONVERT, p)
    else:
        w.tensors[last] = "output"
    with open(path, "wb") as f:
        f.write(w.finish(cin, "output"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net")
    ap.add_argument("outdir")
    ap.add_argument("--seed", type=int, default=1234)
    args = ap.parse_args()
    g, out, cin = build(args.net, args.seed)
    os.makedirs(args.outdir, exist_ok=True)
    write_onnx(g, out, cin, os.path.join(args.outdir, args.net + ".onnx"))
    write_n3d(g, out, cin, os.path.join(args.outdir, args.net + ".mnn"))


if __name__ == "__main__":
    main()
