#!/usr/bin/env python3
"""Sessions on the OpenCL back end for networks without 3D convolutions:
instance normalisation (one-kernel and split-row layer normalisation, and
with MNN_LAYERNORM_NOSPLIT), concatenation with padded channel lanes, the
MNN_VRAM_TRACK lines, and the CPU fallbacks: image memory (no OpenCL
creators), no loadable OpenCL library, an operator the device declines.

  test_opencl_session.py RUN_BINARY
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

SRC = os.environ["CORVALE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "mnn"))
import make_ref_nets as nets  # noqa: E402

RUN = sys.argv[1]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(model, mode, inputs, extra=(), env=None):
    args = [RUN, model, "opencl", str(mode), "high", "-"] + list(extra)
    outs = []
    with tempfile.TemporaryDirectory() as tmp:
        for k, x in enumerate(inputs):
            i, o = os.path.join(tmp, "in%d" % k), os.path.join(tmp, "out%d" % k)
            x.astype(np.float32).tofile(i)
            args += [i, o] + [str(v) for v in x.shape[2:]]
        res = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
        if res.returncode != 0:
            print(res.stdout, res.stderr)
            return None, res.stderr
        outs = [np.fromfile(os.path.join(tmp, "out%d" % k), dtype=np.float32) for k in range(len(inputs))]
    return outs, res.stderr + res.stdout


def ran_on_opencl(name, log, types):
    """The OpenCL back end ran exactly these of the operator types, at every size."""
    ran = [set(l.split(" opencl:")[1].split()) & {"Concat", "Convolution3D", "ConvTranspose3D", "LayerNorm"}
           for l in log.splitlines() if l.startswith("shape ")]
    check(bool(ran) and all(r == set(types) for r in ran), "%s: on OpenCL %s" % (name, " ".join(types) or "nothing"))


def compare(name, got, want, bound=2e-5):
    if got is None:
        check(False, name + ": run failed")
        return
    want = want.ravel()
    err = float(np.max(np.abs(got - want))) if got.size == want.size else float("inf")
    scale = float(np.max(np.abs(want)))
    check(err <= bound * scale, "%s: max|diff| %.3g <= %.0e * %.3g" % (name, err, bound, scale))


def ort(path, x):
    import onnxruntime as rt
    return rt.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"input": x})[0]


def concat_axis2_net(path):
    """Input -> packed -> Concat on axis 2 (declined by the device) -> ReLU -> planar."""
    w = nets.N3dWriter()
    p = w.table(3, [(0, "off", w.ivec([1, 3, -1, -1, -1])), (1, "i32", 1), (2, "i8", nets.NCHW)])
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


def planar_deconv_net(path_mnn, path_onnx):
    """Input -> ConvTranspose3D on planar tensors (no layout conversion) -> output."""
    g = nets.Graph(77)
    y = g.deconv("input", 6, 5, 3, (2, 2, 2), 1)
    nets.write_onnx(g, y, 6, path_onnx)
    w = nets.N3dWriter()
    w.as_fmt = lambda t, fmt, name: t
    p = w.table(3, [(0, "off", w.ivec([1, 6, -1, -1, -1])), (1, "i32", 1), (2, "i8", nets.NCHW)])
    x = w.tensor("input", nets.NCHW)
    w.op(nets.OP_INPUT, [], [x], "input", nets.P_INPUT, p)
    out = w.conv3d(nets.OP_DECONV3D, x, "output", g.nodes[0][3])
    w.tensors[out] = "output"
    with open(path_mnn, "wb") as f:
        f.write(w.finish(6, "output"))


def make(net, tmp):
    g, out, cin = nets.build(net, 1234)
    onnx_path, mnn_path = os.path.join(tmp, net + ".onnx"), os.path.join(tmp, net + ".mnn")
    nets.write_onnx(g, out, cin, onnx_path)
    nets.write_n3d(g, out, cin, mnn_path)
    return mnn_path, onnx_path


def main():
    if subprocess.run([RUN, "--probe"]).returncode == 77:
        sys.exit(77)  # no usable OpenCL device: CTest counts the test as skipped
    rng = np.random.default_rng(9)
    buffer_mode, image_mode = 16 | 64, 16 | 128
    with tempfile.TemporaryDirectory() as tmp:
        inorm, inorm_onnx = make("op-inorm", tmp)
        # 65,536 values per row takes the split path, 5*7*3 the one-kernel path.
        xs = [(rng.standard_normal((1, 3, 64, 32, 32)) * 2 + 1).astype(np.float32),
              rng.standard_normal((1, 3, 5, 7, 3)).astype(np.float32)]
        refs = [ort(inorm_onnx, x) for x in xs]
        got, log = run(inorm, buffer_mode, xs)
        for k in range(2):
            compare("instance norm %s on OpenCL" % (xs[k].shape[2:],), got and got[k], refs[k])
        ran_on_opencl("instance norm", log, ["LayerNorm"])
        got, _ = run(inorm, buffer_mode, xs[:1], env={"MNN_LAYERNORM_NOSPLIT": "1"})
        compare("instance norm with MNN_LAYERNORM_NOSPLIT=1", got and got[0], refs[0])

        concat, concat_onnx = make("op-concat", tmp)
        x = rng.standard_normal((1, 3, 4, 6, 5)).astype(np.float32)
        got, log = run(concat, buffer_mode, [x], env={"MNN_VRAM_TRACK": "1"})
        compare("concat of 3+3 channels on OpenCL", got and got[0], ort(concat_onnx, x))
        ran_on_opencl("concat", log, ["Concat"])
        lines = [l for l in log.splitlines() if l.startswith("[VRAM]")]
        pattern = re.compile(r"^\[VRAM\] alloc +\d+ B  (STATIC |DYN     |DYN_SEP |DYN_EXEC|\?       ) usage=\d+ "
                             r"memType=\d+ fmt=\d+ dim=\d+ shape=\((\d+(,\d+)*)?\)$")
        check(len(lines) > 0 and all(pattern.match(l) for l in lines), "MNN_VRAM_TRACK lines: %d well formed" % len(lines))
        check(any(l.endswith("usage=1 memType=0 fmt=0 dim=5 shape=(1,3,4,6,5)") for l in lines),
              "the input tensor's line ends with its shape")
        check(any(" 1440 B  DYN" in l for l in lines) and any(" 1920 B  DYN" in l for l in lines),
              "planar and packed byte sizes (3 and 4 channels of 120 voxels, 4 bytes)")
        _, log = run(concat, buffer_mode, [x])
        check("[VRAM]" not in log, "no allocation lines without MNN_VRAM_TRACK")

        got, log = run(inorm, image_mode, xs[1:], env={"MNN_VRAM_TRACK": "1"})
        compare("image-memory request runs on the CPU backup", got and got[0], refs[1])
        ran_on_opencl("image memory", log, [])
        check("[VRAM]" not in log, "image memory prints no allocation lines")
        got, log = run(inorm, buffer_mode, xs[1:], ["--no-library"])
        compare("without an OpenCL library the session runs on the CPU", got and got[0], refs[1])
        ran_on_opencl("no OpenCL library", log, [])

        conv, conv_onnx = make("op-conv", tmp)
        x = rng.standard_normal((1, 3, 5, 7, 5)).astype(np.float32)
        want = ort(conv_onnx, x)
        got, log = run(conv, buffer_mode, [x], env={"MNN_CONV3D_PROBE": "1"})
        compare("3D convolution, register-blocked kernel", got and got[0], want)
        ran_on_opencl("3D convolution", log, ["Convolution3D"])
        probe = re.compile(r"^\[Conv3D::probe\] Cin=3 Cout=5 s=\(1,1,1\) out=\(D=5,H=7,W=5\) read_ret=0 nz=\d/8 "
                           r"first4=\([^,]+,[^,]+,[^,]+,[^,]+\)$")
        check(any(probe.match(l) for l in log.splitlines()), "probe line after the run")
        for legacy in ({"MNN_CONV3D_LEGACY": "1"}, {"MNN_CONV3D_LEGACY": "1", "MNN_CONV3D_NOTILE": "1"}):
            got, _ = run(conv, buffer_mode, [x], env=legacy)
            compare("3D convolution with %s" % " ".join(sorted(legacy)), got and got[0], want)
        deconv, deconv_onnx = make("op-deconv-s121", tmp)
        x = rng.standard_normal((1, 3, 3, 4, 5)).astype(np.float32)
        got, log = run(deconv, buffer_mode, [x], env={"MNN_DECONV3D_PROBE": "1", "MNN_CONV3D_PROBE": "1"})
        compare("3D transposed convolution (1,2,1)", got and got[0], ort(deconv_onnx, x))
        ran_on_opencl("3D transposed convolution", log, ["ConvTranspose3D"])
        check("[Deconv3D::probe] Cin=3 Cout=6 s=(1,2,1) out=(D=3,H=8,W=5) read_ret=0" in log and
              "[Conv3D::probe]" not in log, "transposed probe under its own switch only")

        pm, po = os.path.join(tmp, "pdeconv.mnn"), os.path.join(tmp, "pdeconv.onnx")
        planar_deconv_net(pm, po)
        x = rng.standard_normal((1, 6, 3, 4, 2)).astype(np.float32)
        got, log = run(pm, buffer_mode, [x], env={"MNN_DECONV3D_PROBE": "1"})
        compare("planar 3D transposed convolution (planar kernel)", got and got[0], ort(po, x))
        check("[Deconv3D::probe] Cin=6 Cout=5" in log, "the planar transposed convolution ran on the device")

        path = os.path.join(tmp, "concat2.mnn")
        concat_axis2_net(path)
        x = rng.standard_normal((1, 3, 4, 3, 5)).astype(np.float32)
        cat = np.concatenate([x, x], axis=2)
        got, log = run(path, buffer_mode, [x])
        compare("operator declined by the device runs on the backup CPU", got and got[0],
                np.where(cat > 0, cat, 0.01 * cat), 1e-6)
        ran_on_opencl("declined concatenation", log, [])
    if failures:
        sys.exit("%d check(s) failed" % len(failures))


if __name__ == "__main__":
    main()
