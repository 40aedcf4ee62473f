"""A stop request of the host during a call ends the script as it does for Octave's own functions.

Usage: host_stop_test.py OCTAVE_CLI CASE, CASE one of interrupt, terminate, download, quiet, interactive,
stall.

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

interactive: an octave-cli session on a pseudo-terminal, where Ctrl-C
returns to the prompt. After Ctrl-C in the middle of a call, the session
must print what it does after Ctrl-C in Octave's own pause, and the next
calls must behave as if nothing had happened: a failing call in try/catch is
caught with its own error, a good call gives its result.

stall: the download waits on a server that never answers; SIGINT and SIGTERM
to Octave alone, and SIGINT to its process group (a terminal's Ctrl-C, which
reaches curl too), must end Octave as they end its own pause, within two
seconds more than that takes, with no curl left running, no further attempt
started and nothing in the cache.
"""
import gzip
import os
import pty
import re
import select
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
# Verbose, so that the store's lines tell which attempts started.
STALL = ("corvale(ones(8, 8, 8), eye(4), 'hang.mnn', "
         "struct('compute', 'cpu', 'patch', [8 8 4], 'spacing', 3))")


# An octave-cli without the user's settings, history or banner.
OCTAVE_FLAGS = ["--no-gui", "--norc", "--no-history", "--quiet"]


def start_loop(octave, workdir, body, **popen):
    """Starts the loop with body in workdir; its output (both streams) comes as text on stdout."""
    script = os.path.join(workdir, "loop.m")
    with open(script, "w") as f:
        f.write(LOOP.format(build=BUILD, body=body))
    return subprocess.Popen([octave] + OCTAVE_FLAGS + [script], cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **popen)


def start_server(srv, log):
    """Starts weights_server.py serving srv, logging requests to log; returns it and its base address."""
    server = subprocess.Popen([sys.executable, os.path.join(SRC, "tests", "infer", "weights_server.py"), srv, log],
                              stdout=subprocess.PIPE, text=True)
    return server, "http://127.0.0.1:%d/" % int(server.stdout.readline())


def listing(folder):
    """The names in folder, none when it does not exist."""
    return os.listdir(folder) if os.path.isdir(folder) else []


def run(octave, workdir, body, signum, ready):
    """Runs the loop with body in workdir, sends signum once ready(line) holds
    for an output line; returns the exit status and the lines after that one."""
    proc = start_loop(octave, workdir, body)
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
            if any(n.endswith(".part") and os.path.getsize(os.path.join(cache, n)) > 0 for n in listing(cache)):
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


class Session:
    """An interactive octave-cli on a pseudo-terminal, without line editing so
    that the terminal echoes the typed lines as they are."""
    PROMPT = re.compile(r"octave:\d+> $")

    def __init__(self, octave, workdir):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(workdir)
                os.execv(octave, [octave] + OCTAVE_FLAGS + ["--no-line-editing"])
            finally:
                os._exit(127)
        self.text = ""
        self.until(self.PROMPT.search)

    def read(self, seconds):
        """Adds what the session prints within seconds; False once it has ended."""
        if select.select([self.fd], [], [], max(seconds, 0))[0]:
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # the terminal's other end is closed
                data = b""
            if not data:
                return False
            self.text += data.decode(errors="replace").replace("\r\n", "\n")
        return True

    def until(self, done, seconds=60):
        """Reads output until done(what came since the call) holds; returns that."""
        start, deadline = len(self.text), time.monotonic() + seconds
        while not done(self.text[start:]):
            assert time.monotonic() < deadline, "the session never went on; it printed:\n" + self.text[start:]
            assert self.read(deadline - time.monotonic()), "the session ended; it printed:\n" + self.text[start:]
        return self.text[start:]

    def type(self, line):
        os.write(self.fd, line.encode() + b"\n")

    def reply(self, line):
        """Types line; returns the lines printed before the next prompt, without the echo."""
        self.type(line)
        lines = self.until(self.PROMPT.search).split("\n")[:-1]
        assert lines[0] == line, "the echo of the typed line is " + repr(lines[0])
        return lines[1:]

    def interrupt(self, line, ready):
        """Types line, presses Ctrl-C once a printed line satisfies ready; returns the
        lines printed after that one, before the next prompt, but the module's own."""
        self.type(line)
        head = self.until(lambda text: any(ready(l) for l in text.split("\n")[:-1]))
        os.write(self.fd, b"\x03")
        lines = (head + self.until(self.PROMPT.search)).replace("^C", "").split("\n")[:-1]
        first = next(i for i, l in enumerate(lines) if ready(l))
        return [l for l in lines[first + 1:] if l and not l.startswith("[")]

    def close(self):
        """Ends the session with exit; returns its exit status."""
        try:
            os.write(self.fd, b"exit\n")
        except OSError:  # the session has ended
            pass
        deadline = time.monotonic() + 30
        while self.read(deadline - time.monotonic()):
            if time.monotonic() >= deadline:
                os.kill(self.pid, signal.SIGKILL)
                break
        status = os.waitpid(self.pid, 0)[1]
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


def interactive(octave):
    model = "'%s'" % MODEL
    root = tempfile.mkdtemp(prefix="host-stop-")
    session = Session(octave, root)
    try:
        assert session.reply("addpath('%s')" % BUILD) == []
        went_on = "; printf('went on\\n')"
        own = session.interrupt("printf('start\\n'); fflush(stdout); " + PAUSE + went_on, lambda l: l == "start")
        call = session.interrupt(TILES.format(model=MODEL) + went_on, lambda l: l.startswith("[tile]"))
        print("after Ctrl-C, Octave's own:", own)
        print("after Ctrl-C, the call:    ", call)
        assert call == own, "the call does not stop as Octave's own functions do"
        failing = session.reply("try, corvale(ones(2, 2, 2, 2), eye(4), %s), "
                                "catch e, printf('caught %%s: %%s\\n', e.identifier, e.message), end" % model)
        print("a failing call:", failing)
        assert failing == ["caught corvale:img: img must be a 3D array"], "the next failing call is not caught"
        good = session.reply("labels = corvale(ones(8, 8, 8), eye(4), %s, struct('compute', 'cpu', "
                             "'patch', [8 8 4], 'spacing', 3, 'verbose', false)); "
                             "printf('%%s %%s\\n', class(labels), mat2str(size(labels)))" % model)
        print("a good call:", good)
        assert good == ["uint8 [8 8 8]"], "the next good call gives no labels"
    finally:
        status = session.close()
        shutil.rmtree(root, ignore_errors=True)
    assert status == 0, "the session ended with status %d" % status
    print("1 passed, 0 failed")


def stalled_call(octave, workdir, signum, group, requests):
    """Runs the loop with the stalled download in workdir, in a session of its
    own, and signals Octave (group: its process group) once curl has asked the
    server; returns the exit status, the seconds from the signal to the exit
    and all lines of output."""
    proc = start_loop(octave, workdir, STALL, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while "/hang.mnn.gz\n" not in open(requests).read():
            assert time.monotonic() < deadline and proc.poll() is None, "the download never started"
            time.sleep(0.05)
        time.sleep(0.2)
        sent = time.monotonic()
        if group:
            os.killpg(proc.pid, signum)
        else:
            proc.send_signal(signum)
        out = proc.communicate(timeout=60)[0]
        return proc.returncode, time.monotonic() - sent, out.splitlines()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def curl_running(url):
    """Whether a process whose command line holds url is running."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if url.encode() in f.read():
                    return True
        except OSError:
            pass
    return False


def stall(octave):
    root = tempfile.mkdtemp(prefix="host-stop-")
    srv, requests = os.path.join(root, "srv"), os.path.join(root, "requests.log")
    os.makedirs(srv)
    open(requests, "w").close()
    server, base = start_server(srv, requests)
    try:
        os.environ["CORVALE_WEIGHTS_BASE_URL"] = base
        cache = os.path.join(os.environ["CORVALE_CACHE_DIR"], "mnn_n3d")
        for signum, group in ((signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGINT, True)):
            own_dir, call_dir = tempfile.mkdtemp(dir=root), tempfile.mkdtemp(dir=root)
            sent = []
            own = run(octave, own_dir, PAUSE, signum, after_start(0, sent))
            own_took = time.monotonic() - sent[0]
            shutil.rmtree(cache, ignore_errors=True)
            status, took, lines = stalled_call(octave, call_dir, signum, group, requests)
            # After the signal: Octave's lines only, without the module's and curl's progress.
            after = [l for l in lines[lines.index("start 1") + 1:] if not l.startswith("[") and
                     not re.fullmatch(r"[-#=O \r]*", l)]
            what = "%s to %s" % (signal.Signals(signum).name, "the group" if group else "Octave")
            print("%s: Octave's own %s in %.1f s; the call %s in %.1f s" % (what, own, own_took, (status, after), took))
            assert (status, after) == own, what + ": the call does not stop as Octave's own functions do"
            assert took < own_took + 2, what + ": the call took %.1f s to stop" % took
            assert not any("fetching " + base + "hang.mnn ->" in l for l in lines), what + ": a further attempt started"
            assert not curl_running(base), what + ": curl is still running"
            left = listing(cache)
            assert not left, what + ": the cache holds " + " ".join(left)
        print("1 passed, 0 failed")
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    octave, case = sys.argv[1], sys.argv[2]
    if case == "interactive":
        return interactive(octave)
    if case == "stall":
        return stall(octave)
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
            server, base = start_server(srv, os.path.join(root, "requests.log"))
            os.environ["CORVALE_WEIGHTS_BASE_URL"] = base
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
        for name in listing(cache):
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
