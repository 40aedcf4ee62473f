#!/usr/bin/env python3
"""Tile time of the reference networks on the OpenCL back end (PoCL here)
against the CPU back end, and the native 3D executions against MNN-style
decomposition on OpenCL; each configuration in its own process (the
geometry switches are read once per process). Prints ratios.

  opencl_bench.py BUILD_DIR [--full] [--threads N] [--runs R]

ref-small runs at 32x32x24; with --full, ref-full (made on demand into
BUILD_DIR/bench-nets) at its 128x128x64 benchmark patch.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)


def tile(binary, model, forward, knob, size, runs, decomposed):
    env = dict(os.environ)
    flag = "0" if decomposed else "1"
    env["VELK_DISABLE_GEOM_CONV3D"] = flag
    env["VELK_DISABLE_GEOM_DECONV3D"] = flag
    res = subprocess.run([binary, model, forward, str(knob)] + [str(s) for s in size] + [str(runs)],
                         capture_output=True, text=True, env=env)
    if res.returncode != 0:
        return None
    parts = res.stdout.split()
    return dict(ms=float(parts[1]), commands=int(parts[3]), minflt=int(parts[5]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    binary = os.path.join(a.build, "bench", "bench_opencl_tile")
    nets = [("ref-small", os.path.join(SRC, "tests", "data", "mnn", "ref-small.mnn"), (32, 32, 24))]
    if a.full:
        outdir = os.path.join(a.build, "bench-nets")
        model = os.path.join(outdir, "ref-full.mnn")
        if not os.path.exists(model):
            subprocess.run([sys.executable, os.path.join(SRC, "tests", "mnn", "make_ref_nets.py"), "ref-full", outdir],
                           check=True)
        nets.append(("ref-full", model, (128, 128, 64)))
    mode = 16 | 64  # fast tuning, buffer memory
    print("%-10s %-28s %10s %9s %12s" % ("network", "configuration", "tile ms", "commands", "minflt/run"))
    for name, model, size in nets:
        rows = {
            "cpu native (%d threads)" % a.threads: tile(binary, model, "cpu", a.threads, size, a.runs, False),
            "opencl native": tile(binary, model, "opencl", mode, size, a.runs, False),
            "opencl decomposed": tile(binary, model, "opencl", mode, size, a.runs, True),
        }
        for label, r in rows.items():
            if r is None:
                print("%-10s %-28s %10s" % (name, label, "failed"))
            else:
                print("%-10s %-28s %10.1f %9d %12d" % (name, label, r["ms"], r["commands"], r["minflt"]))
        cpu, native, dec = list(rows.values())
        if cpu and native:
            print("%-10s opencl native / cpu native tile time: %.2f" % (name, native["ms"] / cpu["ms"]))
        if native and dec:
            print("%-10s opencl decomposed / native: time %.2f, commands %.1f" %
                  (name, dec["ms"] / native["ms"], dec["commands"] / max(1, native["commands"])))


if __name__ == "__main__":
    main()
