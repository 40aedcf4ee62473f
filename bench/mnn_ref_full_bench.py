"""ref-full on the CPU at one patch: our runtime (n3d file) beside MNN 3.5.0's
Python runtime (stock-converted file) and onnxruntime (ONNX form), at the same
thread count, each in its own process, all on the same input file. Each
runtime writes into an output buffer made before timing, runs once untimed,
then RUNS timed runs (input in, run, output out; ours without per-operator
callbacks); prints medians, ratios to ours, peak memory and minor page faults,
then our time per operator type from one more run with callbacks. ref-full
(about 210 MB per form) is written on demand.

    .venv/bin/python bench/mnn_ref_full_bench.py build/bench/bench_mnn_model [--dir DIR]
        [--threads N] [--patch ZxYxX] [--runs R]

The per-layer 3D convolution GFLOP/s against the FMA peak: build/bench/bench_conv3d.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "mnn"))

CLASSES = 18


def peer(kind, path, threads, patch, runs, input_path):
    """Runs one peer in this process; prints one line per timed run and the peak RSS."""
    import numpy as np
    x = np.fromfile(input_path, dtype=np.float32).reshape((1, 1) + patch)
    out = np.empty((1, CLASSES) + patch, np.float32)
    if kind == "ort":
        import onnxruntime as ort
        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        so.inter_op_num_threads = 1
        s = ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])
        io = s.io_binding()
        io.bind_cpu_input("input", x)
        io.bind_output("output", "cpu", 0, np.float32, out.shape, out.ctypes.data)
        step = lambda: s.run_with_iobinding(io)
    else:
        import MNN
        it = MNN.Interpreter(path)
        se = it.createSession({"numThread": threads, "precision": "high"})
        inp = it.getSessionInput(se)
        it.resizeTensor(inp, x.shape)
        it.resizeSession(se)
        host = MNN.Tensor(x.shape, MNN.Halide_Type_Float, x, MNN.Tensor_DimensionType_Caffe)
        host_out = MNN.Tensor(out.shape, MNN.Halide_Type_Float, out, MNN.Tensor_DimensionType_Caffe)

        def step():
            inp.copyFrom(host)
            code = it.runSession(se)
            if code != 0:
                raise RuntimeError("MNN runSession returned %d" % code)
            it.getSessionOutput(se).copyToHostTensor(host_out)
    step()  # warm-up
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
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--peer", choices=["mnn", "ort"])
    ap.add_argument("--model")
    ap.add_argument("--input")
    a = ap.parse_args()
    patch = tuple(int(v) for v in a.patch.split("x"))
    if a.peer:
        peer(a.peer, a.model, a.threads, patch, a.runs, a.input)
        return 0
    if a.runs < 5:
        sys.exit("--runs: at least 5 for a median")
    import numpy as np
    import stock_convert
    os.makedirs(a.dir, exist_ok=True)
    onnx_path, n3d_path = os.path.join(a.dir, "ref-full.onnx"), os.path.join(a.dir, "ref-full.mnn")
    stock = os.path.join(a.dir, "ref-full-stock.mnn")
    if not (os.path.exists(onnx_path) and os.path.exists(n3d_path)):
        print("writing ref-full into", a.dir)
        import make_ref_nets
        g, out, cin = make_ref_nets.build("ref-full", 1234)
        make_ref_nets.write_onnx(g, out, cin, onnx_path)
        make_ref_nets.write_n3d(g, out, cin, n3d_path)
    if not os.path.exists(stock):
        stock_convert.convert(onnx_path, stock)
    input_path = os.path.join(a.dir, "input-%s.raw" % a.patch)
    np.random.default_rng(0).standard_normal((1, 1) + patch).astype(np.float32).tofile(input_path)
    results = {}
    z, y, x = patch
    res = subprocess.run([a.binary, n3d_path, str(a.threads), str(z), str(y), str(x), str(a.runs), "1", input_path],
                         capture_output=True, text=True)
    print("== ours (n3d file)\n" + res.stdout + res.stderr)
    results["ours"] = parse(res.stdout)
    # MNN 3.5.0 cannot resize the n3d file of ref-full ("Can't run session because
    # not resized", at 64x64x64 and 128x128x64), so it runs the stock-converted file.
    for name, kind, path in (("MNN 3.5.0 (stock file)", "mnn", stock), ("onnxruntime", "ort", onnx_path)):
        res = subprocess.run([sys.executable, os.path.abspath(__file__), "--peer", kind, "--model", path,
                              "--threads", str(a.threads), "--patch", a.patch, "--runs", str(a.runs),
                              "--input", input_path], capture_output=True, text=True)
        print("== " + name + "\n" + "\n".join(l for l in res.stdout.splitlines() if l.startswith(("run", "peak"))))
        if res.returncode != 0:
            print(res.stderr.strip().splitlines()[-1] if res.stderr.strip() else "failed")
        results[name] = parse(res.stdout)
    ours = results["ours"][0]
    if not ours:
        print("our runtime failed")
        return 1
    print("\npatch %s, %d threads, the same input for all; median of %d runs after one warm-up"
          % (a.patch, a.threads, a.runs))
    print("%-24s %10s %8s %10s %12s" % ("runtime", "median ms", "ratio", "peak MB", "faults/run"))
    for name, (runs, faults, rss) in results.items():
        if runs:
            print("%-24s %10.1f %8.2f %10.0f %12d" % (name, statistics.median(runs),
                                                      statistics.median(runs) / statistics.median(ours), rss or 0,
                                                      statistics.median(faults)))
    print("ratio: runtime's median / ours. MNN 3.5.0 runs the stock-converted file: it cannot resize our n3d\n"
          "file of ref-full (\"Can't run session because not resized\", at 64x64x64 and 128x128x64).\n"
          "Our time per operator type, from a separate run with callbacks, is in the first block above.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
