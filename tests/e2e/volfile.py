"""Volume files shared by the Python reference and Octave (read_vol.m / write_vol.m).

Layout, little-endian:
  0   8 bytes  magic "CVOLUME1"
  8   8 bytes  MATLAB class name, ASCII, NUL-padded ("double", "uint8", ...)
  16  uint32   number of dimensions n
  20  uint32   0
  24  n uint64 dimensions, MATLAB order
  ..  16 float64  a 4x4 affine, row-major (identity when the array has none)
  ..  data in MATLAB (column-major) order
"""
import numpy as np

MAGIC = b"CVOLUME1"
CLASSES = {
    "double": "<f8", "single": "<f4", "int8": "i1", "uint8": "u1", "int16": "<i2", "uint16": "<u2",
    "int32": "<i4", "uint32": "<u4", "int64": "<i8", "uint64": "<u8", "logical": "u1",
}
_BY_DTYPE = {np.dtype(v).newbyteorder("<"): k for k, v in CLASSES.items() if k != "logical"}


def class_of(arr):
    if arr.dtype == np.bool_:
        return "logical"
    return _BY_DTYPE[arr.dtype.newbyteorder("<")]


def write_vol(path, arr, affine=None):
    arr = np.asarray(arr)
    cls = class_of(arr)
    aff = np.eye(4) if affine is None else np.asarray(affine, dtype=np.float64)
    if aff.shape == (3, 4):
        aff = np.vstack([aff, [0, 0, 0, 1]])
    with open(path, "wb") as f:
        f.write(MAGIC)
        f.write(cls.encode().ljust(8, b"\0"))
        f.write(np.array([arr.ndim, 0], dtype="<u4").tobytes())
        f.write(np.array(arr.shape, dtype="<u8").tobytes())
        f.write(aff.astype("<f8").tobytes(order="C"))
        f.write(np.asarray(arr, dtype=CLASSES[cls]).tobytes(order="F"))


def read_vol(path):
    """Returns (array in MATLAB index order, 4x4 affine)."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:8] != MAGIC:
        raise ValueError("not a volume file: %s" % path)
    cls = raw[8:16].rstrip(b"\0").decode()
    ndim = int(np.frombuffer(raw, "<u4", 1, 16)[0])
    dims = tuple(int(d) for d in np.frombuffer(raw, "<u8", ndim, 24))
    pos = 24 + 8 * ndim
    aff = np.frombuffer(raw, "<f8", 16, pos).reshape(4, 4).copy()
    pos += 128
    count = int(np.prod(dims))
    data = np.frombuffer(raw, CLASSES[cls], count, pos)
    arr = data.reshape(dims, order="F").astype(np.dtype(CLASSES[cls]).newbyteorder("="))
    if cls == "logical":
        arr = arr.astype(np.bool_)
    return arr, aff
