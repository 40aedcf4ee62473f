#!/usr/bin/env python3
"""A whole corvale call in octave-cli on a 1 mm 256^3 head, on the CPU.

  full_call_bench.py [--net ref-full|ref-small|FILE.mnn] [--patch PZ PY PX]
                     [--size N] [--spacing S] [--threads T] [--nets DIR]

Reports the wall time of the call, the time spent in run_tile (from the
sliding window's timing lines, CORVALE_PHASE), everything else as a share of
the call, and the peak resident memory the call adds to the process, beside
the sizes of the model-grid volume and of the scores. ref-full is written on
demand by tests/mnn/make_ref_nets.py into --nets (default: bench-nets in the
build folder); ref-small is the bundled test network. Run it from the source
tree with CORVALE_BUILD_DIR pointing at a Release build (default: build).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("CORVALE_SOURCE_DIR", os.path.join(HERE, ".."))
BUILD = os.path.abspath(os.environ.get("CORVALE_BUILD_DIR", os.path.join(SOURCE, "build")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import fixtures  # noqa: E402
import volfile  # noqa: E402

MiB = 1 << 20

OCTAVE = r"""
addpath('{build}'); addpath('{vol}');
[img, A] = read_vol('{inp}');
status = @(key) sscanf(regexp(fileread('/proc/self/status'), [key ':\s*(\d+)'], 'tokens', 'once'){{1}}, '%d');
fid = fopen('/proc/self/clear_refs', 'w'); fprintf(fid, '5'); fclose(fid);
rss0 = status('VmRSS');
t = tic;
L = corvale(img, A, '{model}', struct('compute', 'cpu', 'spacing', {spacing}, 'patch', [{patch}], 'thread', {threads}));
wall = toc(t);
printf('BENCH wall %.3f rss0 %d hwm %d labels %d\n', wall, rss0, status('VmHWM'), numel(unique(L)));
"""


def model_path(net, nets_dir):
    if net.endswith(".mnn"):
        return os.path.abspath(net)
    if net == "ref-small":
        return os.path.join(SOURCE, "tests", "data", "mnn", "ref-small.mnn")
    path = os.path.join(nets_dir, net + ".mnn")
    if not os.path.exists(path):
        os.makedirs(nets_dir, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "mnn", "make_ref_nets.py"), net, nets_dir],
                       check=True, stdout=subprocess.DEVNULL)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--net", default="ref-full")
    ap.add_argument("--patch", type=int, nargs=3, default=(128, 128, 64))
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--spacing", type=float, default=0.75)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--nets", default=os.path.join(BUILD, "bench-nets"))
    a = ap.parse_args()

    model = model_path(a.net, a.nets)
    with tempfile.TemporaryDirectory(prefix="corvale-bench-") as work:
        inp = os.path.join(work, "head.vol")
        img, A = fixtures.head_phantom(shape=(a.size,) * 3, voxel=(1.0, 1.0, 1.0), angles=(6, -4, 3))
        volfile.write_vol(inp, img, A)
        nz = np.nonzero(img)
        box = int(np.prod([int(i.max()) - int(i.min()) + 1 for i in nz]))
        del img, nz
        code = OCTAVE.format(build=BUILD, vol=os.path.join(SOURCE, "scripts", "vol"), inp=inp, model=model,
                             spacing=a.spacing, patch=" ".join(map(str, a.patch)), threads=a.threads)
        env = dict(os.environ, CORVALE_PHASE="1")
        run = subprocess.run(["octave-cli", "--no-gui", "--norc", "--no-history", "--quiet", "--eval", code],
                             env=env, capture_output=True, text=True)
    if run.returncode != 0:
        sys.stdout.write(run.stdout + run.stderr)
        return 1
    for line in run.stdout.splitlines():
        if not line.startswith("[tile]") and not line.startswith("BENCH"):
            print(line)
    for line in run.stderr.splitlines():
        if line.strip():
            print(line)
    b = re.search(r"BENCH wall (\S+) rss0 (\d+) hwm (\d+) labels (\d+)", run.stdout)
    wall, rss0, hwm, nlabels = float(b.group(1)), int(b.group(2)), int(b.group(3)), int(b.group(4))
    run_tile = sum(float(m) for m in re.findall(r"run_tile \(GPU\+xfer\)\s*:\s*(\S+) ms", run.stderr)) / 1e3
    engine = sum(float(m) for m in re.findall(r"make_engine \(model load \+ session \+ resize\): (\S+) ms",
                                              run.stderr)) / 1e3
    grid = re.search(r"\[infer\]\s+image \(Z,Y,X\) \((\d+),(\d+),(\d+)\)", run.stdout)
    voxels = int(np.prod([int(g) for g in grid.groups()]))
    vol_mib = voxels * 4 / MiB
    scores_mib = 18 * vol_mib
    extra_mib = (hwm - rss0) / 1024
    rest = wall - run_tile
    print("\nnetwork %s, input %d^3 at 1 mm, spacing %.2f mm, patch %s, %d labels in the result"
          % (os.path.basename(model), a.size, a.spacing, tuple(a.patch), nlabels))
    print("  call wall time        %8.2f s" % wall)
    print("  run_tile              %8.2f s  %5.1f %%" % (run_tile, 100 * run_tile / wall))
    print("  rest of the call      %8.2f s  %5.1f %%  (target <= 15 %%; engine set-up %.2f s of it)"
          % (rest, 100 * rest / wall, engine))
    print("  peak memory added     %8.0f MiB" % extra_mib)
    print("  model-grid volume     %8.0f MiB  (%d voxels);  scores %8.0f MiB" % (vol_mib, voxels, scores_mib))
    print("  scores + 2 volumes    %8.0f MiB  (measured / that: %.2f)"
          % (scores_mib + 2 * vol_mib, extra_mib / (scores_mib + 2 * vol_mib)))
    box_mib = 18 * box * 4 / MiB
    print("  scores + box scores   %8.0f MiB  (output assembly: 18 channels on the %d-voxel box; measured / that: %.2f)"
          % (scores_mib + box_mib, box, extra_mib / (scores_mib + box_mib)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
