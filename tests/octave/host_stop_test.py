"""A stop request of the host during a call ends the script as it does for Octave's own functions.

Usage: host_stop_test.py OCTAVE_CLI CASE, CASE one of interrupt, terminate, download, quiet.

An octave-cli runs a loop of calls, each wrapped in try/catch, and is
signalled in the middle of the first call (interrupt: SIGINT, terminate:
SIGTERM; verbose calls), or in the middle of a dripping gzip model download
(download: SIGINT to Octave alone, so curl goes on; quiet calls, so that
curl prints no progress), or half a second into a quiet call that prints
nothing (quiet: SIGINT; the call must end long before it could have run to
its end, about 10 s on one thread). The same loop with Octave's own
pause in place of the call, signalled the same way, tells what Octave does:
its exit status and what it prints after the signal must be the same, and the
model cache must hold no half-written file.
"""
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.environ["CORVALE_SOURCE_DIR"]
BUILD = os.environ["CORVALE_BUILD_DIR"]
MODEL = os.path.join(SRC, "tests", "data", "mnn", "ref-small.mnn")

LOOP = """
addpath('{build}');
for k = 1:3
  try
    printf('start %d\\n', k);
    fflush(stdout);
    {body};
    printf('call %d done\\n', k);
  catch e
    printf('caught %d: %s: %s\\n', k, e.identifier, e.message);
  end
end
printf('loop ended\\n');
"""

# A call of a few hundred tiles, each printing a progress line.
TILES = ("[x, y, z] = ndgrid(1:64); img = double((x - 32).^2 + (y - 32).^2 + (z - 32).^2 < 900); "
         "corvale(img, eye(4), '{model}', struct('compute', 'cpu', 'spacing', 1, 'patch', [16 16 16]))")
DOWNLOAD = ("corvale(ones(8, 8, 8), eye(4), 'drip.mnn', "
            "struct('compute', 'cpu', 'patch', [8 8 4], 'spacing', 3, 'verbose', false))")
PAUSE = "pause(60)"
# Several hundred tiles on one thread and no console line to deliver the stop.
QUIET = ("img = zeros(160, 160, 160); img(2:159, 2:159, 2:159) = 1; "
         "corvale(img, eye(4), '{model}', struct('compute', 'cpu', 'spacing', 1, 'patch', [32 32 32], "
         "'thread', 1, 'verbose', false))")
# Seconds from SIGINT to the end of a stopped quiet call at most.
QUIET_STOPS_WITHIN = 3.0


def run(octave, workdir, body, signum, ready):
    """Runs the loop with body in workdir, sends signum once ready(line) holds
    for an output line; returns the exit status and the lines after that one."""
    script = os.path.join(workdir, "loop.m")
    with open(script, "w") as f:
        f.write(LOOP.format(build=BUILD, body=body))
    proc = subprocess.Popen([octave, "--no-gui", "--norc", "--no-history", "--quiet", script], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    after, sent = [], False
    # A call that never stops is ended, and the test fails.
    guard = threading.Timer(120, proc.kill)
    guard.start()
    try:
        for line in proc.stdout:
            line = line.rstrip("\n")
            if sent:
                after.append(line)
            elif ready(line):
                proc.send_signal(signum)
                sent = True
        status = proc.wait()
    finally:
        guard.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert sent, "the signal was never sent"
    # The module's own console lines are no part of the comparison.
    return status, [l for l in after if not l.startswith("[")]


def part_file_growing(cache):
    def ready(_line):
        # Lines come until the download starts; wait for bytes of it in the cache.
        for _ in range(600):
            if any(n.endswith(".part") and os.path.getsize(os.path.join(cache, n)) > 0
                   for n in (os.listdir(cache) if os.path.isdir(cache) else [])):
                return True
            time.sleep(0.05)
        raise AssertionError("the download never started")
    return ready


def after_start(delay, sent_at):
    """Ready once delay seconds have passed after the first call started; notes the time."""
    def ready(line):
        if line != "start 1":
            return False
        time.sleep(delay)
        sent_at.append(time.monotonic())
        return True
    return ready


def main():
    octave, case = sys.argv[1], sys.argv[2]
    signum = signal.SIGTERM if case == "terminate" else signal.SIGINT
    with open(MODEL, "rb") as f:
        model = f.read()
    root = tempfile.mkdtemp(prefix="host-stop-")
    server = None
    try:
        own_dir, call_dir = os.path.join(root, "own"), os.path.join(root, "call")
        os.makedirs(own_dir)
        os.makedirs(call_dir)
        own = run(octave, own_dir, PAUSE, signum, lambda l: l == "start 1")
        cache = os.path.join(os.environ["CORVALE_CACHE_DIR"], "mnn_n3d")
        shutil.rmtree(cache, ignore_errors=True)
        if case == "download":
            srv = os.path.join(root, "srv")
            os.makedirs(srv)
            with open(os.path.join(srv, "drip.mnn"), "wb") as f:
                f.write(model)
            with open(os.path.join(srv, "drip.mnn.gz"), "wb") as f:
                f.write(gzip.compress(model))
            server = subprocess.Popen([sys.executable, os.path.join(SRC, "tests", "infer", "weights_server.py"),
                                       srv, os.path.join(root, "requests.log")], stdout=subprocess.PIPE, text=True)
            port = int(server.stdout.readline())
            os.environ["CORVALE_WEIGHTS_BASE_URL"] = "http://127.0.0.1:%d/" % port
            call = run(octave, call_dir, DOWNLOAD, signum, part_file_growing(cache))
        elif case == "quiet":
            sent_at = []
            call = run(octave, call_dir, QUIET.format(model=MODEL), signum, after_start(0.5, sent_at))
            took = time.monotonic() - sent_at[0]
            print("the call ended %.2f s after SIGINT" % took)
            assert took < QUIET_STOPS_WITHIN, "the quiet call ran on after SIGINT"
        else:
            tiles = TILES.format(model=MODEL)
            call = run(octave, call_dir, tiles, signum, lambda l: l.startswith("[tile]"))
        print("Octave's own:", own)
        print("the call:    ", call)
        assert not any(re.match(r"caught|call \d done|loop ended", l) for l in call[1]), "the loop went on"
        assert call == own, "the call does not stop as Octave's own functions do"
        left = os.listdir(cache) if os.path.isdir(cache) else []
        for name in left:
            with open(os.path.join(cache, name), "rb") as f:
                assert name == "drip.mnn" and f.read() == model, "the cache holds " + name
        print("1 passed, 0 failed")
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
