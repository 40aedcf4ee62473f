"""ONNX to MNN with MNN 3.5.0's own converter (the "stock" file).

The converter is called through the package's converter function, not its
`mnnconvert` console script: that script sends usage logs over the network and,
when their client library is missing, runs `pip install -U
aliyun-log-python-sdk`, which takes protobuf below the version onnx needs.

  stock_convert.py ONNX MNN
"""
import os
import subprocess
import sys

_CALL = "import sys, _tools; _tools.mnnconvert(['mnnconvert'] + sys.argv[1:])"


def convert(onnx_path, mnn_path):
    """Writes mnn_path; raises RuntimeError when the converter leaves no model."""
    if os.path.exists(mnn_path):
        os.remove(mnn_path)
    # A child interpreter: the converter prints freely and reports failure only
    # by writing nothing.
    res = subprocess.run([sys.executable, "-c", _CALL, "-f", "ONNX", "--modelFile", onnx_path, "--MNNModel", mnn_path],
                         capture_output=True, text=True)
    if res.returncode != 0 or not os.path.isfile(mnn_path) or os.path.getsize(mnn_path) == 0:
        tail = "\n".join((res.stdout + res.stderr).strip().splitlines()[-5:])
        raise RuntimeError("MNN's converter in %s wrote no %s (run scripts/deps.sh):\n%s"
                           % (sys.executable, mnn_path, tail))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    convert(sys.argv[1], sys.argv[2])
