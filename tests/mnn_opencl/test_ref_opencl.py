#!/usr/bin/env python3
"""ref-small on an OpenCL session (PoCL on the CI machines) against
onnxruntime and against a CPU session, at two input sizes in one session,
with the 3D convolutions whole and decomposed, and a second run through the\ntuning cache.

  test_ref_opencl.py RUN_BINARY
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

SRC = os.environ["CORVALE_SOURCE_DIR"]

RUN = sys.argv[1]
DATA = os.path.join(SRC, "tests", "data", "mnn")
SIZES = [(32, 32, 24), (16, 24, 8)]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(model, forward, mode, precision, cache, inputs, extra=(), env=None):
    args = [RUN, model, forward, str(mode), precision, cache] + list(extra)
    outs = []
    with tempfile.TemporaryDirectory() as tmp:
        for k, x in enumerate(inputs):
            i, o = os.path.join(tmp, "in%d" % k), os.path.join(tmp, "out%d" % k)
            x.astype(np.float32).tofile(i)
            args += [i, o] + [str(v) for v in x.shape[2:]]
        res = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
        if res.returncode != 0:
            print(res.stdout, res.stderr)
            return None, res.stdout
        for k, x in enumerate(inputs):
            outs.append(np.fromfile(os.path.join(tmp, "out%d" % k), dtype=np.float32))
    return outs, res.stdout


def run_log(model, x, env):
    """Standard error of one OpenCL run."""
    with tempfile.TemporaryDirectory() as tmp:
        i, o = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        x.tofile(i)
        res = subprocess.run([RUN, model, "opencl", str(16 | 64), "high", "-", i, o] + [str(v) for v in x.shape[2:]],
                             capture_output=True, text=True, env=dict(os.environ, **env))
        return res.returncode, res.stderr


# float32 bound, relative to max|oracle|: a few times the rounding seen
FP32 = 2e-5


def on_opencl(log):
    """Operator types the OpenCL back end ran, per input size, from the driver's lines."""
    return [set(l.split(" opencl:")[1].split()) for l in log.splitlines() if l.startswith("shape ")]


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


def main():
    if subprocess.run([RUN, "--probe"]).returncode == 77:
        sys.exit(77)  # no usable OpenCL device: CTest counts the test as skipped
    model, onnx_path = os.path.join(DATA, "ref-small.mnn"), os.path.join(DATA, "ref-small.onnx")
    rng = np.random.default_rng(5)
    xs = [rng.standard_normal((1, 1) + s).astype(np.float32) for s in SIZES]
    refs = [ort(onnx_path, x) for x in xs]
    with tempfile.TemporaryDirectory() as tmp:
        cache = os.path.join(tmp, "tune.cache")
        cl, log = run(model, "opencl", 16 | 64, "high", cache, xs)
        for k in range(len(xs)):
            compare("opencl fp32 vs onnxruntime %s" % (SIZES[k],), cl and cl[k], refs[k], FP32)
        if cl:
            check(argmax_agreement(cl[0], refs[0]) >= 0.999, "opencl argmax agrees on >= 99.9% of voxels")
            whole = {"Convolution3D", "ConvTranspose3D", "LayerNorm"}
            check(len(on_opencl(log)) == len(xs) and all(whole <= ran for ran in on_opencl(log)),
                  "3D convolution, transposed convolution and layer normalisation ran whole on OpenCL: "
                  + log.split("\n")[0])
        check(os.path.exists(cache) and os.path.getsize(cache) > 0, "tuning cache written")
        cpu, _ = run(model, "cpu", 2, "high", "-", xs[:1])
        compare("cpu session vs onnxruntime", cpu and cpu[0], refs[0], FP32)
        if cl and cpu:
            compare("opencl vs cpu session", cl[0], cpu[0], FP32)
        again, _ = run(model, "opencl", 16 | 64, "high", cache, xs[:1])
        check(bool(cl and again) and np.array_equal(again[0], cl[0]),
              "second run with the tuning cache gives the same output")
        off = {"VELK_DISABLE_GEOM_CONV3D": "0", "VELK_DISABLE_GEOM_DECONV3D": "0"}
        dec, log = run(model, "opencl", 16 | 64, "high", "-", xs[:1], env=off)
        compare("decomposed 3D convolutions (CPU backup for their steps) vs onnxruntime", dec and dec[0], refs[0], FP32)
        check("Convolution3D" not in log, "with the switches off the 3D convolutions are decomposed")
        timing = {"MNN_CONV3D_TIMING": "1", "MNN_DECONV3D_TIMING": "1"}
        _, log = run_log(model, xs[0], timing)
        for label in ("Conv3D", "Deconv3D"):
            check(("[%s::timing] shape (Cin,Cout,Dout,Hout,Wout,sd,sh,sw)  n_calls  total_ms  avg_us" % label) in log
                  and ("[%s total]: " % label) in log, "%s timing table at exit" % label)
        low, _ = run(model, "opencl", 16 | 64, "low", "-", xs[:1])
        compare("opencl precision low vs onnxruntime (half where the device supports it)", low and low[0], refs[0], 2e-2)
    if failures:
        sys.exit("%d check(s) failed" % len(failures))


if __name__ == "__main__":
    main()
