#!/usr/bin/env python3
"""The geometry switches on the CPU: ref-small and one-operator networks run
with each setting of VELK_DISABLE_GEOM_CONV3D / VELK_DISABLE_GEOM_DECONV3D.
With a switch on ('1' first) its operator type runs whole in the native
execution; otherwise it is decomposed (Im2Col / MatMul / Col2Im run instead).
Every setting must agree with the network's oracles within the reference bounds.

Networks with an OpenCL entry also run on an OpenCL session in buffer memory,
when a device is there, whole and decomposed. Whole, the 3D operator types
named in the entry run on the device (a SAME convolution with the CPU's
leading pads); the others (dilated, with a fused activation) are declined
there and run on the CPU backup. Either way the values must agree with the
oracles.

  test_geometry_switches.py RUN_MODEL_BINARY OPENCL_RUN_BINARY
"""
import itertools
import os
import subprocess
import sys
import tempfile

import numpy as np

SRC = os.environ["CORVALE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "mnn"))
import make_ref_nets  # noqa: E402
from test_ref_oracles import run_mnn  # noqa: E402

RUN, CL_RUN = sys.argv[1], sys.argv[2]

# (conv switch, deconv switch): values as the environment holds them; None is unset.
SETTINGS = [("1", "1"), (None, None), ("1", None), (None, "10"), ("0", "yes"), ("", " 1")]
# OpenCL sessions in buffer memory (PoCL on the CI machines): the driver sets an
# unset switch to '1', so '0' asks for the decomposition (steps on the CPU backup).
CL_BUFFER = 16 | 64
CL_SETTINGS = [("1", "1"), ("0", "0")]
# (network, input channels, input sizes, has Convolution3D, has ConvTranspose3D, oracles,
#  3D types run on OpenCL when whole, or None: no OpenCL session).
# SAME with kernel 3 and stride 2 pads an even extent by an odd total, whose
# extra voxel goes after the data.
# A SAME transposed convolution gives in * stride and, in MNN 3.5.0, starts at the
# leading pads the file stores, output padding or not; onnxruntime splits the
# total of SAME_UPPER, output padding included, which differs whenever that
# split is not the stored pad. Those networks are held to MNN and to float64.
ORT, SAME_DECONV = ("onnxruntime",), ("MNN", "float64")
CONV, DECONV, CPU_BACKUP = {"Convolution3D"}, {"ConvTranspose3D"}, set()
NETS = [("ref-small", 1, [(16, 16, 8), (8, 16, 12)], True, True, ORT, None),
        ("op-conv-s221", 3, [(7, 6, 5)], True, False, ORT, None),
        ("op-deconv-s121", 3, [(3, 2, 5)], False, True, ORT, None),
        ("op-conv-same-s2", 3, [(6, 8, 5), (7, 4, 6)], True, False, ORT, CONV),
        ("op-conv-dil2", 3, [(7, 6, 9)], True, False, ORT, CPU_BACKUP),
        ("op-conv-relu", 3, [(6, 5, 7)], True, False, ORT, CPU_BACKUP),
        ("op-conv-relu6", 3, [(7, 6, 5)], True, False, ORT, CPU_BACKUP),
        ("op-deconv-dil2", 3, [(3, 4, 5)], False, True, ORT, CPU_BACKUP),
        ("op-deconv-same-s2", 3, [(5, 4, 3), (2, 3, 4)], False, True, SAME_DECONV, DECONV),
        ("op-deconv-same-k4", 3, [(5, 4, 3)], False, True, SAME_DECONV, DECONV),
        ("op-deconv-same-k2", 3, [(3, 4, 5)], False, True, SAME_DECONV, DECONV)]


def on(v):
    return v is not None and v[:1] == "1"


def run_ort(path, x):
    import onnxruntime as ort
    return ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"input": x})[0]


def run_same_deconv64(a, x):
    """The transposed convolution in float64, from the stored leading pads, in * stride long."""
    x, w, k, s, head = x[0].astype(np.float64), a["w"].astype(np.float64), a["k"], a["stride"], a["same_pads"]
    n = x.shape[1:]
    out = [n[i] * s[i] for i in range(3)]
    full = np.zeros((w.shape[1],) + tuple(max((n[i] - 1) * s[i] + k, head[i] + out[i]) for i in range(3)))
    for z, y, v in itertools.product(range(k), repeat=3):
        full[:, z:z + (n[0] - 1) * s[0] + 1:s[0], y:y + (n[1] - 1) * s[1] + 1:s[1], v:v + (n[2] - 1) * s[2] + 1:s[2]] \
            += np.einsum("idhw,io->odhw", x, w[:, :, z, y, v])
    full = full[:, head[0]:head[0] + out[0], head[1]:head[1] + out[1], head[2]:head[2] + out[2]]
    return (full + a["b"].reshape(-1, 1, 1, 1))[None]


def run_setting(label, cmd, env, cases, want, on_cl, failures):
    """One run of the model at all sizes; checks the operator types (on_cl: those
    that must run on OpenCL, for an OpenCL session) and the values."""
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        failures.append("%s: runtime failed: %s" % (label, res.stderr.strip()))
        return
    for (data, fout, refs), line in zip(cases, res.stdout.strip().splitlines()):
        head, types = line.split(" types")
        types, _, cl_types = types.partition(" opencl:")
        types = set(types.split())
        for t, expected in want.items():
            if (t in types) != expected:
                failures.append("%s: operator type %s %s" % (label, t, "missing" if expected else "present"))
        if on_cl is not None:
            ran = set(cl_types.split())
            for t in ("Convolution3D", "ConvTranspose3D"):
                if want[t] and (t in on_cl) != (t in ran):
                    failures.append("%s: %s %s on OpenCL" % (label, t, "did not run" if t in on_cl else "ran"))
        ours = np.fromfile(fout, dtype=np.float32).reshape([int(v) for v in head.split()[1:]])
        for name, ref in refs:
            where = "%s %s vs %s" % (label, "x".join(map(str, data.shape[2:])), name)
            if ours.shape != ref.shape:
                failures.append("%s: shape %s, oracle %s" % (where, ours.shape, ref.shape))
                continue
            err = float(np.abs(ours - ref).max())
            scale = float(np.abs(ref).max())
            agree = float((ours.argmax(1) == ref.argmax(1)).mean()) if ref.shape[1] > 1 else 1.0
            print("%-75s max|diff| %.2e of max|oracle|, argmax agreement %.4f" % (where, err / scale, agree))
            if err > 2e-5 * scale or agree < 0.999:
                failures.append(where + ": outside the bounds")


def main():
    failures = []
    opencl = subprocess.run([CL_RUN, "--probe"], capture_output=True).returncode == 0
    if not opencl:
        print("no usable OpenCL device: the OpenCL sessions are left out")
    with tempfile.TemporaryDirectory() as tmp:
        for net, cin, sizes, has_conv, has_deconv, oracle_names, on_cl in NETS:
            if net == "ref-small":
                onnx_path = os.path.join(SRC, "tests", "data", "mnn", "ref-small.onnx")
                n3d_path = os.path.join(SRC, "tests", "data", "mnn", "ref-small.mnn")
            else:
                g, out, c = make_ref_nets.build(net, 99)
                onnx_path, n3d_path = os.path.join(tmp, net + ".onnx"), os.path.join(tmp, net + ".mnn")
                make_ref_nets.write_onnx(g, out, c, onnx_path)
                make_ref_nets.write_n3d(g, out, c, n3d_path)
            oracles = {"onnxruntime": lambda x: run_ort(onnx_path, x), "MNN": lambda x: run_mnn(n3d_path, x),
                       "float64": lambda x: run_same_deconv64(g.nodes[0][3], x)}
            rng = np.random.default_rng(3)
            args, cases = [], []
            for k, (z, y, x) in enumerate(sizes):
                data = rng.standard_normal((1, cin, z, y, x)).astype(np.float32)
                fin, fout = os.path.join(tmp, "%s-%d.in" % (net, k)), os.path.join(tmp, "%s-%d.out" % (net, k))
                data.tofile(fin)
                cases.append((data, fout, [(name, oracles[name](data)) for name in oracle_names]))
                args += [fin, fout, str(z), str(y), str(x)]
            runs = [("", [RUN, n3d_path, "2"], setting, None) for setting in SETTINGS]
            if opencl and on_cl is not None:
                runs += [(" opencl", [CL_RUN, n3d_path, "opencl", str(CL_BUFFER), "high", "-"], setting, on_cl)
                         for setting in CL_SETTINGS]
            for where, cmd, (conv, deconv), cl_want in runs:
                env = dict(os.environ)
                for name, v in (("VELK_DISABLE_GEOM_CONV3D", conv), ("VELK_DISABLE_GEOM_DECONV3D", deconv)):
                    env.pop(name, None)
                    if v is not None:
                        env[name] = v
                want = {
                    "Convolution3D": has_conv and on(conv),
                    "ConvTranspose3D": has_deconv and on(deconv),
                    "Im2Col": has_conv and not on(conv),
                    "Col2Im": (has_conv and not on(conv)) or (has_deconv and not on(deconv)),
                }
                label = "%s%s conv=%r deconv=%r" % (net, where, conv, deconv)
                run_setting(label, cmd + args, env, cases, want, cl_want, failures)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
