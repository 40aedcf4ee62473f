"""Our streams against the gzip, pigz and libdeflate command-line tools and
python's zlib, in both directions."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

TOOL = os.path.join(os.environ["CORVALE_BUILD_DIR"], "tests", "compression", "codec_tool")
IGZIP = shutil.which("igzip") or sys.exit("igzip (package isal) not found: run scripts/deps.sh")
WBITS = {"zlib": 15, "gzip": 31, "raw": -15}


def make_data(n):
    rng = random.Random(7)
    words = [b"voxel ", b"affine ", b"label ", b"tissue ", b"0.75 ", b"mm\n", b"fold "]
    text = b"".join(rng.choice(words) for _ in range(n // 10))
    vol = bytes((128 + (i * 37) % 101 // 2 + (i * i) % 7) & 0xFF for i in range(n // 3))
    noise = rng.randbytes(n // 8)
    markers = b"\x00\x00\xff\xff" * 200
    return (text + markers + vol + noise + bytes(n // 10))[:n]


def run(args, data, env=None):
    p = subprocess.run(args, input=data, capture_output=True, env=env)
    return p.returncode, p.stdout


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        check.failures += 1


check.failures = 0


def main():
    data = make_data(9 << 19)  # beyond one 4 MiB chunk
    with tempfile.TemporaryDirectory() as tmp:
        ours_to_peers(data, tmp)
    peers_to_ours(data)
    print("failures:", check.failures)
    return 1 if check.failures else 0


def engines():
    return {"builtin": dict(os.environ, TUVA_NO_LIBZ="1"), "auto": dict(os.environ, TUVA_NO_LIBZ="0")}


def ours_to_peers(data, tmp):
    for engine, env in engines().items():
        for level, threads, chunk in [(0, 4, 0), (1, 1, 0), (1, 4, 1 << 20), (4, 4, 0), (6, 1, 0), (6, 4, 0),
                                      (9, 4, 0), (-3, 2, 0), (12, 4, 0)]:
            what = f"{engine} level {level} threads {threads} chunk {chunk}"
            for fmt in ("gzip", "zlib", "raw") if level in (1, 6) else ("gzip",):
                rc, z = run([TOOL, "c", fmt, str(level), str(threads), str(chunk)], data, env)
                check(rc == 0, "compress " + what)
                check(zlib.decompress(z, WBITS[fmt]) == data, f"python zlib reads {fmt} {what}")
                if fmt != "gzip":
                    continue
                path = os.path.join(tmp, "s.gz")
                with open(path, "wb") as fh:
                    fh.write(z)
                check(subprocess.run(["gzip", "-t", path]).returncode == 0, "gzip -t " + what)
                check(run(["pigz", "-dc"], z) == (0, data), "pigz -d " + what)
                check(run(["libdeflate-gunzip", "-c"], z) == (0, data), "libdeflate-gunzip " + what)
                check(run([IGZIP, "-d", "-c"], z) == (0, data), "igzip -d " + what)


def peers_to_ours(data):
    streams = []
    for args in (["gzip", "-1", "-c"], ["gzip", "-9", "-c"], ["gzip", "-c", "-n"], ["pigz", "-c"],
                 ["pigz", "-i", "-c"], ["pigz", "-p", "4", "-b", "256", "-c"], ["libdeflate-gzip", "-1", "-c"],
                 ["libdeflate-gzip", "-12", "-c"]) + tuple([IGZIP, f"-{k}", "-c"] for k in range(4)):
        rc, z = run(args, data)
        check(rc == 0, " ".join(args))
        streams.append((" ".join(args), z, data))
    a = run(["gzip", "-6", "-c"], data[: 1 << 20])[1]
    b = run(["pigz", "-c"], data[1 << 20:])[1]
    streams.append(("concatenated members", a + b, data))
    for flush in (zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH):
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        out = b"".join(c.compress(data[i:i + 400000]) + c.flush(flush) for i in range(0, len(data), 400000))
        streams.append((f"python flush {flush}", out + c.flush(), data))
    for name, z, expect in streams:
        for engine, env in engines().items():
            for threads in ("1", "8"):
                rc, got = run([TOOL, "d", "gzip", threads], z, env)
                check(rc == 0 and got == expect, f"ours reads {name} ({engine}, {threads} threads)")
    # Preset dictionary: refused.
    c = zlib.compressobj(6, zlib.DEFLATED, 15, zdict=b"voxel affine label")
    z = c.compress(data[:1000]) + c.flush()
    check(run([TOOL, "d", "zlib", "1"], z)[0] != 0, "preset dictionary refused")


if __name__ == "__main__":
    sys.exit(main())
