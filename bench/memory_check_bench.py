#!/usr/bin/env python3
"""What the memory check counts beside what the kernel sees, call by call.

  memory_check_bench.py [--rows NAME,...] [--limit MIB] [--bisect NAME]
                        [--net ref-small|ref-full|FILE.mnn] [--threads T]

Each row runs one corvale call in a fresh octave-cli inside a child of this
process's memory cgroup (cgroup v1 or v2; run as root). The call runs with
CORVALE_PHASE set, so the check prints its figure ("[memory] ..." on
stderr); the script reads the cgroup's usage just before the call, and the
cgroup's peak (v1 memory.max_usage_in_bytes, v2 memory.peak) after Octave
has ended. The table gives, in MiB, the buffers and the engine the check counts,
the need it weighs (with its margins), what the call added to the cgroup
above the usage the check saw (peak less limit plus the room it found), the
ratio of counted to added, the margin left (need less added: negative
would be a run let through and killed), and Octave's resident size before
and after the call.

--bisect NAME runs the row under memory limits around its refusal point
and prints, for each limit, whether the call was refused, ran or was killed.
Run it with the project's Python (it shares full_call_bench's model helper,
which needs numpy) from the source tree, with CORVALE_BUILD_DIR pointing at
a Release build (default: build).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("CORVALE_SOURCE_DIR", os.path.join(HERE, ".."))
BUILD = os.path.abspath(os.environ.get("CORVALE_BUILD_DIR", os.path.join(SOURCE, "build")))
MiB = 1 << 20
sys.path.insert(0, HERE)
from full_call_bench import model_path  # noqa: E402

# name: image edge (voxels), element class, voxel size (mm), opts fields
ROWS = {
    "cpu-128-p64": (128, "single", 1.0, "'compute','cpu','patch',[64 64 64],'spacing',1"),
    "cpu-200-p96": (200, "single", 1.0, "'compute','cpu','patch',[96 96 96],'spacing',1"),
    "cpu-200-p128": (200, "single", 1.0, "'compute','cpu','patch',[128 128 128],'spacing',1"),
    "cpu-160-p96-s075": (160, "single", 1.0, "'compute','cpu','patch',[96 96 96],'spacing',0.75"),
    "cpu-256-p64-s3": (256, "single", 1.0, "'compute','cpu','patch',[64 64 64],'spacing',3"),
    "cpu-256-p64-s3-tpm": (256, "single", 1.0, "'compute','cpu','patch',[64 64 64],'spacing',3,'tpm',true"),
    "cpu-192-p64-maps": (192, "single", 1.0, "'compute','cpu','patch',[64 64 64],'spacing',1,'tpm',true"),
    "cpu-400u8-p64-s8-up": (400, "uint8", 1.0, "'compute','cpu','patch',[64 64 64],'spacing',8,'upsample',true"),
    "cpu-400u8-p64-s4": (400, "uint8", 1.0, "'compute','cpu','patch',[64 64 64],'spacing',4"),
    "cpu-64-p64": (64, "single", 1.0, "'compute','cpu','patch',[64 64 64],'spacing',1"),
    "cpu-96-p96": (96, "single", 1.0, "'compute','cpu','patch',[96 96 96],'spacing',1"),
    "cpu-128-p128": (128, "single", 1.0, "'compute','cpu','patch',[128 128 128],'spacing',1"),
    "cl-64-p64": (64, "single", 1.0, "'compute','opencl','patch',[64 64 64],'spacing',1"),
    "cl-96-p96": (96, "single", 1.0, "'compute','opencl','patch',[96 96 96],'spacing',1"),
    "cl-128-p128": (128, "single", 1.0, "'compute','opencl','patch',[128 128 128],'spacing',1"),
    "cl-128-p64": (128, "single", 1.0, "'compute','opencl','patch',[64 64 64],'spacing',1"),
    "cl-200-p96": (200, "single", 1.0, "'compute','opencl','patch',[96 96 96],'spacing',1"),
    "cl-160-p128": (160, "single", 1.0, "'compute','opencl','patch',[128 128 128],'spacing',1"),
    "cl-256-p64-s3-tpm": (256, "single", 1.0, "'compute','opencl','patch',[64 64 64],'spacing',3,'tpm',true"),
}

SCRIPT = r"""
addpath('{build}');
img = ones({n}, {n}, {n}, '{cls}');
usage = @() sscanf(fileread('{usage}'), '%d');
status = @(key) sscanf(regexp(fileread('/proc/self/status'), [key ':\s*(\d+)'], 'tokens', 'once'){{1}}, '%d');
opts = struct({opts}, 'thread', {threads}, 'verbose', false);
rss0 = status('VmRSS');
u0 = usage();
try
  L = corvale(img, diag([{vox} {vox} {vox} 1]), '{model}', opts);
  printf('BENCH ran usage0 %d rss0 %d rss1 %d\n', u0, rss0, status('VmRSS'));
catch err
  printf('BENCH refused usage0 %d rss0 %d rss1 %d %s\n', u0, rss0, status('VmRSS'), err.message);
end
"""


def own_cgroup():
    """(directory, v2) of this process's memory cgroup."""
    for line in open("/proc/self/cgroup").read().splitlines():
        hid, ctl, path = line.split(":", 2)
        if hid == "0" and ctl == "" and os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            return "/sys/fs/cgroup" + path, True
        if "memory" in ctl.split(","):
            return "/sys/fs/cgroup/memory" + path, False
    sys.exit("no memory cgroup")


class Child:
    def __init__(self):
        parent, self.v2 = own_cgroup()
        self.dir = os.path.join(parent, "corvale-bench-%d" % os.getpid())
        os.mkdir(self.dir)
        self.usage_file = os.path.join(self.dir, "memory.current" if self.v2 else "memory.usage_in_bytes")
        self.peak_file = os.path.join(self.dir, "memory.peak" if self.v2 else "memory.max_usage_in_bytes")

    def write(self, name, value):
        path = os.path.join(self.dir, name)
        if os.path.exists(path):
            with open(path, "w") as f:
                f.write(str(value))

    def set_limit(self, mib):
        if self.v2:
            self.write("memory.max", mib * MiB)
            self.write("memory.swap.max", 0)
        else:
            # v1 refuses a memory limit above that of memory and swap: lift that first.
            self.write("memory.memsw.limit_in_bytes", -1)
            self.write("memory.limit_in_bytes", mib * MiB)
            self.write("memory.memsw.limit_in_bytes", mib * MiB)
            self.write("memory.max_usage_in_bytes", 0)

    def peak(self):
        return int(open(self.peak_file).read())

    def remove(self):
        os.rmdir(self.dir)


def run_row(child, row, limit_mib, model, threads, tmp):
    n, cls, vox, opts = ROWS[row]
    child.set_limit(limit_mib)
    script = os.path.join(tmp, "call.m")
    with open(script, "w") as f:
        f.write(SCRIPT.format(build=BUILD, n=n, cls=cls, usage=child.usage_file, opts=opts, threads=threads,
                              vox=vox, model=model))
    env = dict(os.environ, CORVALE_PHASE="1", CORVALE_CACHE_DIR=os.path.join(tmp, "cache"))
    cmd = "echo $$ > '%s' && exec octave-cli --no-gui --norc --no-history --quiet '%s'" % (
        os.path.join(child.dir, "cgroup.procs"), script)
    p = subprocess.run(["sh", "-c", cmd], env=env, capture_output=True, text=True)
    out = p.stdout + p.stderr
    r = {"status": p.returncode, "peak": child.peak() / MiB}
    m = re.search(r"\[memory\] the run needs (\d+) MiB \(buffers (\d+) MiB, engine (\d+) MiB\); (\d+) MiB are "
                  r"available, (\d+) MiB of address space", out)
    if m:
        r["need"], r["counted"], r["engine"], r["available"], r["address"] = (int(g) for g in m.groups())
        # What the call added to the cgroup above the usage the check saw.
        r["added"] = r["peak"] - (limit_mib - r["available"])
    m = re.search(r"BENCH (ran|refused) usage0 (\d+) rss0 (\d+) rss1 (\d+) ?(.*)", out)
    if m:
        r["result"] = m.group(1)
        r["usage0"] = int(m.group(2)) / MiB
        r["rss0"], r["rss1"] = int(m.group(3)) / 1024, int(m.group(4)) / 1024
        r["message"] = m.group(5)
    else:
        r["result"] = "killed" if p.returncode in (137, -9) else "failed (%d)" % p.returncode
        r["output"] = out[-2000:]
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--limit", type=int, default=6144, help="MiB for the table (default 6144)")
    ap.add_argument("--bisect", help="a row to run under limits around its refusal point")
    ap.add_argument("--net", default="ref-small")
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    model = model_path(a.net, os.path.join(BUILD, "bench-nets"))
    child = Child()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            run_row(child, "cpu-64-p64", a.limit, model, a.threads, tmp)  # warm the page cache
            if a.bisect:
                bisect(child, a.bisect, a.limit, model, a.threads, tmp)
                return
            print("%-20s %8s %8s %8s %8s %7s %7s %6s %6s" % ("row", "counted", "engine", "needs", "added", "ratio",
                                                              "slack", "rss0", "rss1"))
            for row in a.rows.split(","):
                r = run_row(child, row, a.limit, model, a.threads, tmp)
                if "need" not in r or r["result"] != "ran":
                    print("%-20s %s %s" % (row, r["result"], r.get("message", r.get("output", ""))))
                    continue
                print("%-20s %8d %8d %8d %8.0f %7.2f %7.0f %6.0f %6.0f" % (
                    row, r["counted"], r["engine"], r["need"], r["added"], r["counted"] / r["added"],
                    r["need"] - r["added"], r["rss0"], r["rss1"]))
    finally:
        child.remove()


def bisect(child, row, limit, model, threads, tmp):
    r = run_row(child, row, limit, model, threads, tmp)
    # The check lets the run through from this limit on.
    point = limit - r["available"] + r["need"]
    print("row %s: needs %d MiB above a usage of %d MiB, refused below %d MiB; %.0f MiB added" % (
        row, r["need"], limit - r["available"], point, r["added"]))
    for delta in (-40, -20, -5, 5, 20, 40):
        lim = int(point + delta)
        r = run_row(child, row, lim, model, threads, tmp)
        print("limit %5d MiB: %-8s peak %.0f MiB %s" % (lim, r["result"], r["peak"], r.get("message", "")[:70]))


if __name__ == "__main__":
    main()
