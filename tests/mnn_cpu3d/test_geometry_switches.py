#!/usr/bin/env python3
"""The geometry switches on the CPU: ref-small and one-operator networks run
with each setting of VELK_DISABLE_GEOM_CONV3D / VELK_DISABLE_GEOM_DECONV3D.
With a switch on ('1' first) its operator type runs whole in the native
execution; otherwise it is decomposed (Im2Col / MatMul / Col2Im run instead).
Every setting must agree with onnxruntime within the reference bounds.

  test_geometry_switches.py RUN_MODEL_BINARY
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

SRC = os.environ["CORVALE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "mnn"))
import make_ref_nets  # noqa: E402

RUN = sys.argv[1]

# (conv switch, deconv switch): values as the environment holds them; None is unset.
SETTINGS = [("1", "1"), (None, None), ("1", None), (None, "10"), ("0", "yes"), ("", " 1")]
# (network, input channels, input sizes, has Convolution3D, has ConvTranspose3D).
# SAME with kernel 3 and stride 2 pads an even extent by an odd total, whose
# extra voxel goes after the data.
NETS = [("ref-small", 1, [(16, 16, 8), (8, 16, 12)], True, True), ("op-conv-s221", 3, [(7, 6, 5)], True, False),
        ("op-deconv-s121", 3, [(3, 2, 5)], False, True), ("op-conv-same-s2", 3, [(6, 8, 5), (7, 4, 6)], True, False)]


def on(v):
    return v is not None and v[:1] == "1"


def run_ort(path, x):
    import onnxruntime as ort
    return ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"input": x})[0]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for net, cin, sizes, has_conv, has_deconv in NETS:
            if net == "ref-small":
                onnx_path = os.path.join(SRC, "tests", "data", "mnn", "ref-small.onnx")
                n3d_path = os.path.join(SRC, "tests", "data", "mnn", "ref-small.mnn")
            else:
                g, out, c = make_ref_nets.build(net, 99)
                onnx_path, n3d_path = os.path.join(tmp, net + ".onnx"), os.path.join(tmp, net + ".mnn")
                make_ref_nets.write_onnx(g, out, c, onnx_path)
                make_ref_nets.write_n3d(g, out, c, n3d_path)
            rng = np.random.default_rng(3)
            args, cases = [], []
            for k, (z, y, x) in enumerate(sizes):
                data = rng.standard_normal((1, cin, z, y, x)).astype(np.float32)
                fin, fout = os.path.join(tmp, "%s-%d.in" % (net, k)), os.path.join(tmp, "%s-%d.out" % (net, k))
                data.tofile(fin)
                cases.append((data, fout, run_ort(onnx_path, data)))
                args += [fin, fout, str(z), str(y), str(x)]
            for conv, deconv in SETTINGS:
                env = dict(os.environ)
                for name, v in (("VELK_DISABLE_GEOM_CONV3D", conv), ("VELK_DISABLE_GEOM_DECONV3D", deconv)):
                    env.pop(name, None)
                    if v is not None:
                        env[name] = v
                label = "%s conv=%r deconv=%r" % (net, conv, deconv)
                res = subprocess.run([RUN, n3d_path, "2"] + args, capture_output=True, text=True, env=env)
                if res.returncode != 0:
                    failures.append("%s: runtime failed: %s" % (label, res.stderr.strip()))
                    continue
                for (data, fout, ref), line in zip(cases, res.stdout.strip().splitlines()):
                    head, types = line.split(" types")
                    types = set(types.split())
                    want = {
                        "Convolution3D": has_conv and on(conv),
                        "ConvTranspose3D": has_deconv and on(deconv),
                        "Im2Col": has_conv and not on(conv),
                        "Col2Im": (has_conv and not on(conv)) or (has_deconv and not on(deconv)),
                    }
                    for t, expected in want.items():
                        if (t in types) != expected:
                            failures.append("%s: operator type %s %s" % (label, t, "missing" if expected else "present"))
                    ours = np.fromfile(fout, dtype=np.float32).reshape([int(v) for v in head.split()[1:]])
                    err = float(np.abs(ours - ref).max())
                    scale = float(np.abs(ref).max())
                    agree = float((ours.argmax(1) == ref.argmax(1)).mean()) if ref.shape[1] > 1 else 1.0
                    print("%-45s %-10s max|diff| %.2e of max|oracle|, argmax agreement %.4f"
                          % (label, "x".join(map(str, data.shape[2:])), err / scale, agree))
                    if err > 2e-5 * scale or agree < 0.999:
                        failures.append(label + ": outside the bounds")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
