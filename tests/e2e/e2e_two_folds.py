#!/usr/bin/env python3
"""Two folds given as a cell array: the bundled test network and a second one
with other seeded weights, written at test time, against the reference's
fold average.

  e2e_two_folds.py INPUT [options of e2e_against_reference.py]
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_against_reference  # noqa: E402

SOURCE = os.environ.get("CORVALE_SOURCE_DIR", os.path.join(HERE, "..", ".."))


def main(argv):
    work = tempfile.mkdtemp(prefix="corvale-folds-")
    try:
        subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "mnn", "make_ref_nets.py"), "ref-small",
                        work, "--seed", "77"], check=True, stdout=subprocess.DEVNULL)
        first = os.path.join(SOURCE, "tests", "data", "mnn", "ref-small")
        second = os.path.join(work, "ref-small")
        return e2e_against_reference.main(argv + ["--fold", first, "--fold", second])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
