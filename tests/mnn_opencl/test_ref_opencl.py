#!/usr/bin/env python3
"""ref-small on an OpenCL session (PoCL on the CI machines) against
onnxruntime and against a CPU session, at two input sizes in one session;
tuning-cache reuse; the CPU fallbacks: image memory (no OpenCL creators),
no loadable OpenCL library, and an operator the device declines.

  test_ref_opencl.py RUN_BINARY
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

SRC = os.environ["CORVALE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "mnn"))
import make_ref_nets as nets  # noqa: E402

RUN = sys.argv[1]
DATA = os.path.join(SRC, "tests", "data", "mnn")
SIZES = [(32, 32, 24), (16, 24, 8)]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(model, forward, mode, precision, cache, inputs, extra=()):
    args = [RUN, model, forward, str(mode), precision, cache] + list(extra)
    outs = []
    with tempfile.TemporaryDirectory() as tmp:
        for k, x in enumerate(inputs):
            i, o = os.path.join(tmp, "in%d" % k), os.path.join(tmp, "out%d" % k)
            x.astype(np.float32).tofile(i)
            args += [i, o] + [str(v) for v in x.shape[2:]]
        res = subprocess.run(args, capture_output=True, text=True)
        if res.returncode != 0:
            print(res.stdout, res.stderr)
            return None, res.stdout
        for k, x in enumerate(inputs):
            outs.append(np.fromfile(os.path.join(tmp, "out%d" % k), dtype=np.float32))
    return outs, res.stdout


def compare(name, got, want, bound):
    if got is None:
        check(False, name + ": run failed")
        return
    want = want.ravel()
    err = float(np.max(np.abs(got - want)))
    scale = float(np.max(np.abs(want)))
    check(got.size == want.size and err <= bound * scale,
          "%s: max|diff| %.3g <= %.0e * %.3g" % (name, err, bound, scale))


def ort(path, x):
    import onnxruntime as rt
    return rt.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"input": x})[0]


def argmax_agreement(got, want):
    want = want.reshape(want.shape[0], want.shape[1], -1)[0]
    got = got.reshape(want.shape)
    return float(np.mean(np.argmax(got, 0) == np.argmax(want, 0)))


def concat_axis2_net(path):
    """Input -> packed -> Concat on axis 2 (declined by the device) -> planar."""
    w = nets.N3dWriter()
    dims = w.ivec([1, 3, -1, -1, -1])
    p = w.table(3, [(0, "off", dims), (1, "i32", 1), (2, "i8", nets.NCHW)])
    x = w.tensor("input", nets.NCHW)
    w.op(nets.OP_INPUT, [], [x], "input", nets.P_INPUT, p)
    x4 = w.convert(x, nets.NC4HW4, "x4")
    t = w.tensor("cat", nets.NC4HW4)
    w.op(nets.OP_CONCAT, [x4, x4], [t], "cat", nets.P_AXIS, w.table(1, [(0, "i32", 2)]))
    r = w.tensor("act", nets.NC4HW4)
    w.op(nets.OP_RELU, [t], [r], "act", nets.P_RELU, w.table(1, [(0, "f32", 0.01)]))
    out = w.tensor("output", nets.NCHW)
    w.op(nets.OP_CONVERT, [r], [out], "output", nets.P_CONVERT,
         w.table(2, [(0, "i8", nets.NC4HW4), (1, "i8", nets.NCHW)]))
    with open(path, "wb") as f:
        f.write(w.finish(3, "output"))


def main():
    model, onnx_path = os.path.join(DATA, "ref-small.mnn"), os.path.join(DATA, "ref-small.onnx")
    rng = np.random.default_rng(5)
    xs = [rng.standard_normal((1, 1) + s).astype(np.float32) for s in SIZES]
    refs = [ort(onnx_path, x) for x in xs]
    with tempfile.TemporaryDirectory() as tmp:
        cache = os.path.join(tmp, "tune.cache")
        cl, log = run(model, "opencl", 16 | 64, "high", cache, xs)
        for k in range(len(xs)):
            compare("opencl fp32 vs onnxruntime %s" % (SIZES[k],), cl and cl[k], refs[k], 1e-3)
        if cl:
            check(argmax_agreement(cl[0], refs[0]) >= 0.999, "opencl argmax agrees on >= 99.9% of voxels")
            check("Convolution3D" in log and "ConvTranspose3D" in log, "3D convolutions ran whole: " + log.split("\n")[0])
        check(os.path.exists(cache) and os.path.getsize(cache) > 0, "tuning cache written")
        cpu, _ = run(model, "cpu", 2, "high", "-", xs[:1])
        compare("cpu session vs onnxruntime", cpu and cpu[0], refs[0], 1e-3)
        if cl and cpu:
            compare("opencl vs cpu session", cl[0], cpu[0], 1e-3)
        again, _ = run(model, "opencl", 16 | 64, "high", cache, xs[:1])
        check(bool(cl and again) and np.array_equal(again[0], cl[0]),
              "second run with the tuning cache gives the same output")
        low, _ = run(model, "opencl", 16 | 64, "low", "-", xs[:1])
        compare("opencl precision low vs onnxruntime (half where the device supports it)", low and low[0], refs[0], 2e-2)
    image, _ = run(model, "opencl", 16 | 128, "high", "-", xs[:1])
    compare("image-memory request runs on the CPU backup", image and image[0], refs[0], 1e-3)
    nolib, _ = run(model, "opencl", 16 | 64, "high", "-", xs[:1], ["--no-library"])
    compare("without an OpenCL library the session runs on the CPU", nolib and nolib[0], refs[0], 1e-3)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "concat2.mnn")
        concat_axis2_net(path)
        x = rng.standard_normal((1, 3, 4, 3, 5)).astype(np.float32)
        cat = np.concatenate([x, x], axis=2)
        want = np.where(cat > 0, cat, 0.01 * cat)
        got, _ = run(path, "opencl", 16 | 64, "high", "-", [x])
        compare("operator declined by the device runs on the backup CPU", got and got[0], want, 1e-6)
    if failures:
        sys.exit("%d check(s) failed" % len(failures))


if __name__ == "__main__":
    main()
