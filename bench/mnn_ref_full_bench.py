"""ref-full on the CPU at one patch: our runtime (n3d file) beside MNN 3.5.0's
Python runtime (stock-converted file) and onnxruntime (ONNX form), same
thread count, each in its own process; prints tile times, ratios, peak memory
and minor page faults. ref-full (about 210 MB per form) is written on demand.

    .venv/bin/python bench/mnn_ref_full_bench.py build/bench/bench_mnn_model [--dir DIR]
        [--threads N] [--patch ZxYxX] [--runs R]

The per-layer 3D convolution GFLOP/s against the FMA peak: build/bench/bench_conv3d.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "mnn"))


def peer(kind, path, threads, patch, runs):
    """Runs one peer in this process; prints one line per run and the peak RSS."""
    import numpy as np
    x = np.random.default_rng(0).standard_normal((1, 1) + patch).astype(np.float32)
    if kind == "ort":
        import onnxruntime as ort
        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        so.inter_op_num_threads = 1
        s = ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])
        step = lambda: s.run(None, {"input": x})
    else:
        import MNN
        it = MNN.Interpreter(path)
        se = it.createSession({"numThread": threads, "precision": "high"})
        inp = it.getSessionInput(se)
        it.resizeTensor(inp, x.shape)
        it.resizeSession(se)
        host = MNN.Tensor(x.shape, MNN.Halide_Type_Float, x, MNN.Tensor_DimensionType_Caffe)
        out_shape = (1, 18) + patch
        out = MNN.Tensor(out_shape, MNN.Halide_Type_Float, np.zeros(out_shape, np.float32), MNN.Tensor_DimensionType_Caffe)

        def step():
            inp.copyFrom(host)
            it.runSession(se)
            it.getSessionOutput(se).copyToHostTensor(out)
    for r in range(runs):
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter()
        step()
        ms = (time.perf_counter() - t0) * 1e3
        print("run %d: %.1f ms, minor page faults %d" % (r, ms, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0))
    print("peak RSS %.0f MB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))


def parse(text):
    runs, rss, faults = [], None, []
    for line in text.splitlines():
        if line.startswith("run "):
            runs.append(float(line.split(":")[1].split("ms")[0]))
            faults.append(int(line.rsplit(" ", 1)[1]))
        elif line.startswith("peak RSS"):
            rss = float(line.split()[2])
    return runs, faults, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "corvale-ref-full"))
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--patch", default="128x128x64")
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--peer", choices=["mnn", "ort"])
    ap.add_argument("--model")
    a = ap.parse_args()
    patch = tuple(int(v) for v in a.patch.split("x"))
    if a.peer:
        peer(a.peer, a.model, a.threads, patch, a.runs)
        return 0
    os.makedirs(a.dir, exist_ok=True)
    onnx_path, n3d_path = os.path.join(a.dir, "ref-full.onnx"), os.path.join(a.dir, "ref-full.mnn")
    stock = os.path.join(a.dir, "ref-full-stock.mnn")
    if not (os.path.exists(onnx_path) and os.path.exists(n3d_path)):
        print("writing ref-full into", a.dir)
        import make_ref_nets
        g, out, cin = make_ref_nets.build("ref-full", 1234)
        make_ref_nets.write_onnx(g, out, cin, onnx_path)
        make_ref_nets.write_n3d(g, out, cin, n3d_path)
    if not os.path.exists(stock) and shutil.which("mnnconvert"):
        subprocess.run(["mnnconvert", "-f", "ONNX", "--modelFile", onnx_path, "--MNNModel", stock],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    z, y, x = patch
    res = subprocess.run([a.binary, n3d_path, str(a.threads), str(z), str(y), str(x), str(a.runs)],
                         capture_output=True, text=True)
    print("== ours (n3d file)\n" + res.stdout + res.stderr)
    results["ours"] = parse(res.stdout)
    for name, kind, path in (("MNN 3.5.0 (stock file)", "mnn", stock), ("onnxruntime", "ort", onnx_path)):
        if not os.path.exists(path):
            continue
        res = subprocess.run([sys.executable, os.path.abspath(__file__), "--peer", kind, "--model", path,
                              "--threads", str(a.threads), "--patch", a.patch, "--runs", str(a.runs)],
                             capture_output=True, text=True)
        print("== " + name + "\n" + "\n".join(l for l in res.stdout.splitlines() if l.startswith(("run", "peak"))))
        results[name] = parse(res.stdout)
    ours = results["ours"][0]
    if not ours:
        print("our runtime failed")
        return 1
    print("\npatch %s, %d threads; last run (first run)" % (a.patch, a.threads))
    print("%-24s %10s %10s %8s %10s %12s" % ("runtime", "ms", "first ms", "ratio", "peak MB", "faults/run"))
    for name, (runs, faults, rss) in results.items():
        if not runs:
            continue
        print("%-24s %10.1f %10.1f %8.2f %10.0f %12d" % (name, runs[-1], runs[0], runs[-1] / ours[-1], rss or 0, faults[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
