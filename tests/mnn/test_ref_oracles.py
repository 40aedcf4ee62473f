#!/usr/bin/env python3
"""ref-small and the one-operator networks on our CPU runtime, with the 3D
convolutions kept whole as the engine keeps them, against onnxruntime (ONNX
form) and MNN 3.5.0's Python runtime (our n3d file and the stock-converted
file), at two input sizes per network run in one session. Instance
normalisation at a large size is compared with a float64 reference instead.

  test_ref_oracles.py RUN_MODEL_BINARY
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

SRC = os.environ["CORVALE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "mnn"))
import make_ref_nets  # noqa: E402
import stock_convert  # noqa: E402

RUN = sys.argv[1]
# MNN 3.5.0's converter mis-computes ConvTranspose with output padding when it
# decomposes it (the stock file differs from onnxruntime by 5 to 13 % of the
# output range); for networks holding one, the stock file's difference is
# printed, not asserted.
STOCK_DECONV_FAULT = {"ref-small", "op-deconv", "op-deconv-s121"}
THREADS = os.environ.get("CORVALE_TEST_THREADS", "3")
# max|ours - oracle| <= BOUND * max|oracle|: a few times the float32 rounding seen
BOUND = 2e-5
# Above this many input voxels the float32 oracles' own sums over a channel
# drift past the bound; only the float64 reference is asserted there.
FLOAT32_ORACLE_VOXELS = 1 << 20

# network -> (input channels, input sizes run in one session)
CASES = [
    ("ref-small", 1, [(32, 32, 24), (16, 24, 8)]),
    ("op-conv", 3, [(8, 8, 4), (5, 7, 9)]),
    ("op-conv-s221", 3, [(8, 8, 4), (7, 6, 5)]),
    ("op-deconv", 3, [(4, 4, 2), (3, 5, 2)]),
    ("op-deconv-s121", 3, [(4, 4, 4), (3, 2, 5)]),
    # the largest size takes the streaming-store path of the fused normalisation
    ("op-inorm", 3, [(8, 8, 4), (3, 5, 7), (128, 128, 130)]),
    ("op-lrelu", 3, [(8, 8, 4), (3, 5, 7)]),
    ("op-concat", 3, [(8, 8, 4), (3, 5, 7)]),
    ("op-head", 3, [(8, 8, 4), (3, 5, 7)]),
]


def run_ort(path, x):
    import onnxruntime as ort
    s = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    return s.run(None, {"input": x})[0]


def run_mnn(path, x):
    import MNN
    it = MNN.Interpreter(path)
    se = it.createSession({"numThread": 2, "precision": "high"})
    inp = it.getSessionInput(se)
    it.resizeTensor(inp, tuple(x.shape))
    it.resizeSession(se)
    inp.copyFrom(MNN.Tensor(x.shape, MNN.Halide_Type_Float, x.copy(), MNN.Tensor_DimensionType_Caffe))
    it.runSession(se)
    o = it.getSessionOutput(se)
    shape = o.getShape()
    h = MNN.Tensor(shape, MNN.Halide_Type_Float, np.zeros(shape, np.float32), MNN.Tensor_DimensionType_Caffe)
    o.copyToHostTensor(h)
    return np.array(h.getData(), dtype=np.float32).reshape(shape)


def run_inorm64(a, x):
    """Instance normalisation in float64: the reference for large channels."""
    x = x.astype(np.float64)
    axes = (2, 3, 4)
    mean = x.mean(axis=axes, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=axes, keepdims=True)
    shape = (1, -1, 1, 1, 1)
    return (x - mean) / np.sqrt(var + 1e-5) * a["scale"].reshape(shape) + a["bias"].reshape(shape)


def compare(label, ours, ref):
    if ours.shape != ref.shape:
        return "%s: shape %s, oracle %s" % (label, ours.shape, ref.shape)
    scale = float(np.abs(ref).max())
    err = float(np.abs(ours - ref).max())
    agree = float((ours.argmax(1) == ref.argmax(1)).mean()) if ref.shape[1] > 1 else 1.0
    print("%-40s max|diff| = %.3g (%.2e of max|oracle|), argmax agreement %.4f" % (label, err, err / max(scale, 1e-30), agree))
    if err > BOUND * scale or agree < 0.999:
        return label + ": outside the bounds"
    return None


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for net, cin, sizes in CASES:
            if net == "ref-small":
                onnx_path = os.path.join(SRC, "tests", "data", "mnn", "ref-small.onnx")
                n3d_path = os.path.join(SRC, "tests", "data", "mnn", "ref-small.mnn")
            else:
                g, out, c = make_ref_nets.build(net, 1234)
                onnx_path = os.path.join(tmp, net + ".onnx")
                n3d_path = os.path.join(tmp, net + ".mnn")
                make_ref_nets.write_onnx(g, out, c, onnx_path)
                make_ref_nets.write_n3d(g, out, c, n3d_path)
            oracles = [("onnxruntime", lambda x: run_ort(onnx_path, x)), ("MNN n3d", lambda x: run_mnn(n3d_path, x))]
            if net == "op-inorm":
                oracles.append(("float64", lambda x, a=g.nodes[0][3]: run_inorm64(a, x)))
            stock = os.path.join(tmp, net + "-stock.mnn")
            stock_convert.convert(onnx_path, stock)
            label = "MNN stock (not asserted)" if net in STOCK_DECONV_FAULT else "MNN stock"
            oracles.append((label, lambda x, p=stock: run_mnn(p, x)))
            rng = np.random.default_rng(7)
            args, inputs = [], []
            for k, (z, y, x) in enumerate(sizes):
                data = rng.standard_normal((1, cin, z, y, x)).astype(np.float32)
                fin, fout = os.path.join(tmp, "%s-%d.in" % (net, k)), os.path.join(tmp, "%s-%d.out" % (net, k))
                data.tofile(fin)
                inputs.append((data, fout))
                args += [fin, fout, str(z), str(y), str(x)]
            refs = [[fn(data) if name == "float64" or data.size <= FLOAT32_ORACLE_VOXELS else None
                     for name, fn in oracles] for data, _ in inputs]
            env = dict(os.environ, VELK_DISABLE_GEOM_CONV3D="1", VELK_DISABLE_GEOM_DECONV3D="1")
            # fused operator chains (the default) and operators one by one
            for mode, threads in (("", THREADS), (" unfused", "u" + THREADS)):
                res = subprocess.run([RUN, n3d_path, threads] + args, capture_output=True, text=True, env=env)
                if res.returncode != 0:
                    failures.append("%s%s: runtime failed: %s" % (net, mode, res.stderr.strip()))
                    continue
                lines = res.stdout.strip().splitlines()
                for (data, fout), line, ref in zip(inputs, lines, refs):
                    shape = [int(v) for v in line.split(" types")[0].split()[1:]]
                    ours = np.fromfile(fout, dtype=np.float32).reshape(shape)
                    for (name, _), r in zip(oracles, ref):
                        if r is None:
                            continue
                        label = "%s%s %s vs %s" % (net, mode, "x".join(map(str, data.shape[2:])), name)
                        msg = compare(label, ours, r)
                        if msg and "not asserted" not in name:
                            failures.append(msg)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
