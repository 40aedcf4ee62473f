#!/usr/bin/env python3
"""Runs an ONNX network on one input tile with onnxruntime (the engine tests' oracle).

  ort_oracle.py MODEL.onnx IN.raw OUT.raw Z Y X

IN.raw holds Z*Y*X float32 values; OUT.raw receives the output as float32.
"""
import sys

import numpy as np
import onnxruntime as ort


def main():
    model, src, dst = sys.argv[1:4]
    z, y, x = (int(v) for v in sys.argv[4:7])
    data = np.fromfile(src, dtype=np.float32).reshape(1, 1, z, y, x)
    sess = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    out = sess.run(None, {sess.get_inputs()[0].name: data})[0]
    np.ascontiguousarray(out, dtype=np.float32).tofile(dst)


if __name__ == "__main__":
    main()
