#!/usr/bin/env bash
# Installs everything the build, the main job and the tests need. Safe to run again:
# packages already present are skipped.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake pkg-config curl ca-certificates
  octave octave-dev
  libflatbuffers-dev flatbuffers-compiler
  libgtest-dev googletest
  ocl-icd-libopencl1 opencl-headers pocl-opencl-icd clinfo
  pigz libdeflate-dev libdeflate-tools zlib1g-dev isal
  clang libclang-rt-dev
)
PIP_PACKAGES=(
  "numpy<3" "nibabel>=5" "flatbuffers>=23" "onnx>=1.15" "onnxruntime>=1.17" "MNN==3.5.0" "scipy>=1.10"
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
if ! "$PY" - <<'PY' 2>/dev/null
import importlib.metadata as m, sys
need = {"numpy", "nibabel", "flatbuffers", "onnx", "onnxruntime", "MNN", "scipy"}
have = {d.metadata["Name"].lower() for d in m.distributions()}
sys.exit(0 if all(n.lower() in have for n in need) and m.version("MNN") == "3.5.0" else 1)
PY
then
  echo "deps: installing Python test oracles"
  "$PY" -m pip install -q "${PIP_PACKAGES[@]}" ||
    "$PY" -m pip install -q --break-system-packages "${PIP_PACKAGES[@]}"
fi
echo "deps: ready"
