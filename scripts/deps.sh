#!/usr/bin/env bash
# Installs everything the build, the main job and the tests need, and checks that it
# works: the Debian packages and the tools the tests run, and the Python test oracles
# in the project's virtual environment (.venv in the source tree, or $CORVALE_VENV).
# Safe to run again: what already works is left alone, what does not is installed again.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VENV=${CORVALE_VENV:-.venv}
case $VENV in /*) ;; *) VENV=$ROOT/$VENV ;; esac  # relative to the source tree, as in CMake

APT_PACKAGES=(
  build-essential cmake pkg-config curl ca-certificates openssl
  octave octave-dev
  libflatbuffers-dev flatbuffers-compiler
  libgtest-dev googletest
  ocl-icd-libopencl1 opencl-headers pocl-opencl-icd clinfo
  pigz libdeflate-dev libdeflate-tools zlib1g-dev isal
  clang libclang-rt-dev
  python3 python3-venv python3-pip
)
# Versions that work together: onnx 1.23 needs the protobuf 6.31 runtime.
PY_PACKAGES=(
  numpy==2.4.6 scipy==1.17.1 nibabel==5.5.0 flatbuffers==26.12.11 protobuf==6.31.1
  onnx==1.23.2 onnxruntime==1.32.0 MNN==3.5.0
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
fail() { echo "deps: $*" >&2; exit 1; }

apt_updated=0
apt_install() {  # apt_install [--reinstall] PACKAGE...; a reinstall also brings back deleted config files
  if [ $apt_updated = 0 ]; then $SUDO apt-get update -q; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=300 -o Dpkg::Options::=--force-confmiss "$@"
}

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  apt_install "${missing[@]}"
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The checks below start the OpenCL driver and the oracles, which keep caches
# under XDG_CACHE_HOME: those stay in the scratch folder, not in the user's home.
export XDG_CACHE_HOME=$WORK/cache

# The tools the tests run must start, not only be installed: each check runs the
# tool; a failing one has its packages installed again and is checked once more.
fuzz_probe() {
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' > "$WORK/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$WORK/probe.cpp" -o "$WORK/probe" && "$WORK/probe" -runs=1
}
clinfo_lists_a_device() { clinfo -l | grep -q 'Device #'; }
TOOL_CHECKS=(
  "octave|octave-cli --no-gui --norc --quiet --eval exit(0)"
  "pocl-opencl-icd ocl-icd-libopencl1 clinfo|clinfo_lists_a_device"
  "isal|igzip -V"
  "pigz|pigz -V"
  "libdeflate-tools|libdeflate-gzip -V"
  "clang libclang-rt-dev|fuzz_probe"
)
for entry in "${TOOL_CHECKS[@]}"; do
  pkgs=${entry%%|*} check=${entry#*|}
  if ! $check > "$WORK/tool.log" 2>&1; then
    echo "deps: '$check' failed; installing $pkgs again"
    # shellcheck disable=SC2086
    apt_install --reinstall $pkgs
    $check > "$WORK/tool.log" 2>&1 || { cat "$WORK/tool.log" >&2; fail "'$check' still fails after installing $pkgs"; }
  fi
done

# Python oracles: a virtual environment of the project, shared by worktrees that
# point CORVALE_VENV at one place; the lock keeps two set-ups from racing.
mkdir -p "$(dirname "$VENV")"
exec 9> "$VENV.lock"
flock 9
VPY=$VENV/bin/python3
unset PYTHONPATH PYTHONHOME PIP_TARGET PIP_PREFIX
export PIP_USER=0  # also overrides "user = true" in a pip configuration file

oracles_ok() {  # every oracle imports at its pinned version, the converter writes a model
  "$VPY" -s - "${PY_PACKAGES[@]}" > "$WORK/oracles.log" 2>&1 <<'PY' || return 1
import importlib, importlib.metadata as md, sys
modules = {"protobuf": "google.protobuf"}
bad = []
for pin in sys.argv[1:]:
    name, want = pin.split("==")
    try:
        importlib.import_module(modules.get(name, name))
        have = md.version(name)
    except Exception as e:  # a broken install shows here, not only a missing one
        bad.append("%s: %s" % (name, str(e).splitlines()[0] if str(e) else type(e).__name__))
        continue
    if have != want:
        bad.append("%s: version %s, want %s" % (name, have, want))
print("".join("bad: %s\n" % b for b in bad), end="")
sys.exit(1 if bad else 0)
PY
  "$VPY" -s "$ROOT/tests/mnn/stock_convert.py" "$ROOT/tests/data/mnn/ref-small.onnx" "$WORK/stock.mnn" \
    >> "$WORK/oracles.log" 2>&1 || { echo "bad: MNN's converter wrote no model" >> "$WORK/oracles.log"; return 1; }
}

if ! "$VPY" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2> /dev/null; then
  BASE=${PYTHON:-/usr/bin/python3}  # the one installed above, not whichever python3 comes first on PATH
  "$BASE" -c 'import venv, ensurepip' 2> /dev/null || BASE=/usr/bin/python3
  echo "deps: creating the Python environment $VENV with $BASE"
  "$BASE" -m venv --clear "$VENV"
fi
if ! oracles_ok; then
  echo "deps: installing Python test oracles into $VENV"
  sed -n 's/^bad: /deps:   /p' "$WORK/oracles.log" | cut -c1-200
  "$VPY" -m pip install -q --force-reinstall "${PY_PACKAGES[@]}"
  oracles_ok || { cat "$WORK/oracles.log" >&2; fail "Python test oracles in $VENV still fail"; }
fi
echo "deps: ready (Python oracles in $VENV)"
