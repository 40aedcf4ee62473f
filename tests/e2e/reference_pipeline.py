"""Independent reference of a full corvale call, for the end-to-end tests.

    labels = segment(img, affine, models, opts)
    maps, grid_affine = segment(img, affine, models, dict(tpm=True, upsample=True))

Arrays use MATLAB semantics: img[k0, k1, k2] is img(k0+1, k1+1, k2+1) in MATLAB,
whatever numpy's memory layout. Canonical volumes are numpy arrays indexed
[z, y, x] (x fastest). Arithmetic is float32 wherever the module computes in
single precision, float64 where it computes in double, so that the labels agree
with the module on all but a handful of tie voxels.

The network runs through onnxruntime on the ONNX form of each fold.
"""
import math

import numpy as np

# Model class -> SPM class for the 'spm' merge.
VELK18_TO_SPM6 = np.array([5, 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 3, 4, 0], dtype=np.int64)

SUPPORTED_DTYPES = (np.float64, np.float32, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32)

DEFAULTS = dict(spacing=0.75, patch=(256, 256, 192), classes=18, tpm=False, tpm_t=1.0, upsample=False)

F32 = np.float32


def llround(x):
    """C llround: nearest integer, halves away from zero."""
    r = math.floor(abs(x))
    if abs(x) - r >= 0.5:
        r += 1
    return int(math.copysign(r, x)) if x != 0 else 0


# ---------------------------------------------------------------- orientation

def affine_to_float(affine):
    """3x4 or 4x4 voxel-to-world matrix -> float32 4x4 with last row 0 0 0 1."""
    a = np.asarray(affine, dtype=np.float64)
    if a.shape not in ((3, 4), (4, 4)):
        raise ValueError("affine must be 3x4 or 4x4 (got %dx%d)" % a.shape)
    out = np.zeros((4, 4), dtype=F32)
    out[3, 3] = 1
    out[:a.shape[0], :] = a.astype(F32)
    return out


def axes_to_canonical(A):
    """Greedy per input axis: the free world row with the largest |entry|, ties to the lower row."""
    A = np.asarray(A, dtype=F32)
    taken = [False, False, False]
    perm, flip = [0, 0, 0], [1, 1, 1]
    for j in range(3):
        best, row = -1.0, -1
        for r in range(3):
            if taken[r]:
                continue
            if abs(float(A[r, j])) > best:
                best, row = abs(float(A[r, j])), r
        if row < 0:
            raise ValueError("affine column %d has no usable entry" % j)
        perm[j] = row
        flip[j] = 1 if A[row, j] >= 0 else -1
        taken[row] = True
    return perm, flip


def canonicalize_affine(A, perm, flip, dims):
    """Affine of the canonical grid, in single precision."""
    A = np.asarray(A, dtype=F32)
    M = np.zeros((4, 4), dtype=F32)
    M[3, 3] = 1
    for j in range(3):
        k, s = perm[j], F32(flip[j])
        for r in range(3):
            M[r, k] = A[r, j] * s
        if flip[j] == -1:
            for r in range(3):
                M[r, 3] = M[r, 3] + A[r, j] * F32(dims[j] - 1)
    for r in range(3):
        M[r, 3] = M[r, 3] + A[r, 3]
    return M


def to_canonical(img, perm, flip):
    """MATLAB-order array (d0, d1, d2) -> canonical float32 volume [z, y, x]."""
    x = np.asarray(img)
    for a in range(3):
        if flip[a] != 1:
            x = np.flip(x, axis=a)
    src = [perm.index(k) for k in range(3)]
    c = np.transpose(x, src)  # indexed [cx, cy, cz]
    return np.ascontiguousarray(c.transpose(2, 1, 0)).astype(F32)


def from_canonical(canon, perm, flip):
    """Canonical [z, y, x] (leading extra axes kept last in the result) -> MATLAB-order array."""
    c = np.asarray(canon).transpose(2, 1, 0)  # [cx, cy, cz]
    x = np.transpose(c, perm)
    for a in range(3):
        if flip[a] != 1:
            x = np.flip(x, axis=a)
    return np.ascontiguousarray(x)


def voxel_size(M):
    """Canonical voxel size (x, y, z): absolute diagonal of the canonical affine."""
    return [abs(F32(M[0, 0])), abs(F32(M[1, 1])), abs(F32(M[2, 2]))]


# ------------------------------------------------------------- preprocessing

def crop_to_nonzero(vol):
    """Tight box of the voxels that do not compare equal to 0 (NaN counts as non-zero)."""
    nz = vol != 0
    if not nz.any():
        return vol.copy(), (0, vol.shape[0], 0, vol.shape[1], 0, vol.shape[2])
    box = []
    for ax in range(3):
        other = tuple(a for a in range(3) if a != ax)
        idx = np.flatnonzero(nz.any(axis=other))
        box += [int(idx[0]), int(idx[-1]) + 1]
    z0, z1, y0, y1, x0, x1 = box
    return vol[z0:z1, y0:y1, x0:x1].copy(), tuple(box)


def zscore(vol):
    n = vol.size
    if n < 1:
        return vol.copy()
    d = vol.astype(np.float64).ravel()
    mean = float(np.sum(d)) / n
    var = float(np.sum(d * d)) / n - mean * mean
    sd = math.sqrt(var) if var >= 0 else 0.0
    if var < 0 or sd < 1e-8:
        sd = 1e-8
    return ((vol - F32(mean)) / F32(sd)).astype(F32)


def compute_new_shape(extents, current, target):
    return [llround(float(F32(c)) / float(F32(t)) * float(e)) for e, c, t in zip(extents, current, target)]


def _source_coords(n_in, n_out):
    scale = float(n_in) / float(n_out)
    s = (np.arange(n_out, dtype=np.float64) + 0.5) * scale - 0.5
    fl = np.floor(s)
    return fl.astype(np.int64), (s - fl).astype(F32)


def cubic_coeffs(n_out, n_in):
    fl, t = _source_coords(n_in, n_out)
    taps = [np.clip(fl + k, 0, n_in - 1) for k in (-1, 0, 1, 2)]
    return taps, t


def _cubic_axis(v, axis, n_out):
    taps, t = cubic_coeffs(n_out, v.shape[axis])
    shape = [1] * v.ndim
    shape[axis] = n_out
    t = t.reshape(shape)
    p0, p1, p2, p3 = (np.take(v, i, axis=axis) for i in taps)
    t2 = t * t
    t3 = t2 * t
    two, three, four, five, half = F32(2), F32(3), F32(4), F32(5), F32(0.5)
    r = half * ((two * p0 - five * p1 + four * p2 - p3) * t2
                + ((p2 - p0) * t + two * p1)
                + (three * p1 - p0 - three * p2 + p3) * t3)
    return r.astype(F32)


def resample_cubic(vol, shape):
    """Separable Catmull-Rom, passes x, y, z; voxel centres aligned, edges clamped."""
    if min(shape) <= 0:
        return np.zeros(shape, dtype=F32)
    v = np.asarray(vol, dtype=F32)
    v = _cubic_axis(v, 2, shape[2])
    v = _cubic_axis(v, 1, shape[1])
    return _cubic_axis(v, 0, shape[0])


def _linear_axis(v, axis, n_out):
    n_in = v.shape[axis]
    fl, f = _source_coords(n_in, n_out)
    lo, hi = np.clip(fl, 0, n_in - 1), np.clip(fl + 1, 0, n_in - 1)
    shape = [1] * v.ndim
    shape[axis] = n_out
    f = f.reshape(shape)
    return ((F32(1) - f) * np.take(v, lo, axis=axis) + f * np.take(v, hi, axis=axis)).astype(F32)


def resample_trilinear(vol, shape):
    """Trilinear over the last three axes (leading axes, e.g. classes, are independent)."""
    lead = vol.shape[:-3]
    if min(shape) <= 0:
        return np.zeros(lead + tuple(shape), dtype=F32)
    v = np.asarray(vol, dtype=F32)
    n = v.ndim
    v = _linear_axis(v, n - 1, shape[2])
    v = _linear_axis(v, n - 2, shape[1])
    return _linear_axis(v, n - 3, shape[0])


# ------------------------------------------------------------ sliding window

def compute_steps(image, patch, step):
    if image < patch:
        raise ValueError("image smaller than patch (pad first)")
    d = math.ceil(float(image - patch) / float(F32(patch) * F32(step)))
    n = int(d) + 1
    if n <= 1:
        return [0]
    spacing = float(image - patch) / float(n - 1)
    return [llround(i * spacing) for i in range(n)]


def gaussian_map(patch):
    axes = []
    for p in patch:
        c, s = F32(p // 2), F32(F32(0.125) * F32(p))
        axes.append(((np.arange(p, dtype=F32) - c) / s).astype(F32))
    dz, dy, dx = axes
    q = (dx[None, None, :] * dx[None, None, :] + dy[None, :, None] * dy[None, :, None]).astype(F32)
    q = (q + dz[:, None, None] * dz[:, None, None]).astype(F32)
    g = np.exp(-0.5 * q.astype(np.float64))
    largest = float(g.max()) if g.size else 0.0
    scale = 10.0 / largest if largest > 0 else 1.0
    g = (g.astype(F32).astype(np.float64) * scale).astype(F32)
    pos = g[g > 0]
    m = pos.min() if pos.size else F32(1e-6)
    g[g == 0] = m
    return g


class OnnxFold:
    """One fold: an onnxruntime session that maps a [Pz, Py, Px] patch to [C, Pz, Py, Px] scores."""

    def __init__(self, path):
        import onnxruntime as ort
        so = ort.SessionOptions()
        so.log_severity_level = 3
        self.sess = ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])
        self.name = self.sess.get_inputs()[0].name
        self.path = path

    def run(self, patch):
        out = self.sess.run(None, {self.name: patch[None, None].astype(F32)})[0]
        if out.ndim != 5 or out.shape[0] != 1:
            raise ValueError("unexpected output shape %s" % (out.shape,))
        return out[0]


def sliding_window(vol, folds, patch, num_classes, step=0.5):
    """Gaussian-weighted tiles averaged over folds; returns [C, nz, ny, nx] float32."""
    if not folds:
        raise ValueError("no model paths provided")
    nz, ny, nx = vol.shape
    P = [int(p) for p in patch]
    Zp, Yp, Xp = max(nz, P[0]), max(ny, P[1]), max(nx, P[2])
    off = ((Zp - nz) // 2, (Yp - ny) // 2, (Xp - nx) // 2)
    padded = np.zeros((Zp, Yp, Xp), dtype=F32)
    padded[off[0]:off[0] + nz, off[1]:off[1] + ny, off[2]:off[2] + nx] = vol
    oz, oy, ox = (compute_steps(e, p, step) for e, p in zip((Zp, Yp, Xp), P))
    gauss = gaussian_map(P)
    accum = np.zeros((num_classes, Zp, Yp, Xp), dtype=F32)
    wsum = np.zeros((Zp, Yp, Xp), dtype=F32)
    for k, fold in enumerate(folds):
        first = True
        for z0 in oz:
            for y0 in oy:
                for x0 in ox:
                    sl = (slice(z0, z0 + P[0]), slice(y0, y0 + P[1]), slice(x0, x0 + P[2]))
                    scores = fold.run(padded[sl])
                    if first and scores.shape[0] != num_classes:
                        raise ValueError("fold %d (%s) declares num_classes=%d but caller passed num_classes=%d"
                                         % (k, fold.path, scores.shape[0], num_classes))
                    first = False
                    accum[(slice(None),) + sl] += (scores * gauss).astype(F32)
                    if k == 0:
                        wsum[sl] += gauss
    accum /= (wsum * F32(len(folds)))[None]
    return np.ascontiguousarray(accum[:, off[0]:off[0] + nz, off[1]:off[1] + ny, off[2]:off[2] + nx])


# ------------------------------------------------------------ output assembly

def _running_max(s):
    m = s[0].copy()
    for c in range(1, s.shape[0]):
        np.copyto(m, s[c], where=s[c] > m)
    return m


def _first_argmax(s):
    best, idx = s[0].copy(), np.zeros(s.shape[1:], dtype=np.uint8)
    for c in range(1, s.shape[0]):
        gt = s[c] > best
        idx[gt] = c
        np.copyto(best, s[c], where=gt)
    return idx


def _spm_groups(p):
    g = np.zeros((6,) + p.shape[1:], dtype=F32)
    for c in range(p.shape[0]):
        g[VELK18_TO_SPM6[c]] += p[c]
    return g


def labels_from_scores(s, spm):
    """Class-major scores -> uint8 labels (first maximum wins; NaN never replaces)."""
    if not spm:
        return _first_argmax(s)
    m = _running_max(s)
    return _first_argmax(_spm_groups(np.exp((s - m[None]).astype(F32))))


def probabilities(s, tpm_t, spm, n_out):
    q = F32(F32(1) / F32(tpm_t))
    a = (s * q).astype(F32)
    m = _running_max(a)
    e = np.exp((a - m[None]).astype(F32))
    total = np.zeros(e.shape[1:], dtype=F32)
    for c in range(e.shape[0]):
        total += e[c]
    e *= (F32(1) / total)[None]
    if spm:
        e[:6] = _spm_groups(e)
    return np.ascontiguousarray(e[:n_out])


def upsample_affine(M, v, s):
    f = [F32(F32(s) / F32(v[c])) for c in range(3)]
    N = np.zeros((4, 4), dtype=F32)
    N[3, 3] = 1
    for r in range(3):
        acc = F32(M[r, 3])
        for c in range(3):
            N[r, c] = F32(M[r, c]) * f[c]
            acc = F32(acc + F32(F32(0.5) * F32(M[r, c])) * F32(f[c] - F32(1)))
        N[r, 3] = acc
    return N.astype(np.float64)


# ------------------------------------------------------------ the whole call

def parse_opts(opts):
    o = dict(DEFAULTS)
    o.update(opts or {})
    cls = o["classes"]
    if isinstance(cls, str):
        if cls not in ("spm", "SPM"):
            raise ValueError("opts.classes string must be 'spm' (got '%s')" % cls)
        o["num_classes"], o["n_out"], o["spm"] = 18, 6, True
    else:
        o["num_classes"] = o["n_out"] = int(cls)
        o["spm"] = False
    if F32(o["tpm_t"]) <= 0:  # NaN passes
        raise ValueError("opts.tpm_t must be > 0")
    o["patch"] = [int(p) for p in o["patch"]]
    o["spacing"] = F32(o["spacing"])
    return o


def segment(img, affine, models, opts=None, folds=None):
    """What corvale(img, affine, models, opts) returns.

    models: one ONNX path or a list of them (one per fold). folds: optional
    prebuilt fold objects with a run(patch) method, used instead of models.
    Returns the first output, or (first, grid_affine) in the upsample mode.
    """
    o = parse_opts(opts)
    img = np.asarray(img)
    if img.ndim != 3:
        raise ValueError("img must be a 3D array")
    if img.dtype.type not in SUPPORTED_DTYPES:
        raise TypeError("img dtype not supported (try double, single, int16, etc.)")
    if folds is None:
        paths = [models] if isinstance(models, str) else list(models)
        folds = [OnnxFold(p) for p in paths]
    d = img.shape
    A = affine_to_float(affine)
    perm, flip = axes_to_canonical(A)
    canon = to_canonical(img, perm, flip)
    M = canonicalize_affine(A, perm, flip, d)
    nz, ny, nx = canon.shape
    crop, (z0, z1, y0, y1, x0, x1) = crop_to_nonzero(canon)
    del canon
    crop = zscore(crop)
    v = voxel_size(M)  # x, y, z
    s = o["spacing"]
    grid = compute_new_shape(crop.shape, [v[2], v[1], v[0]], [s, s, s])
    grid = [max(1, g) for g in grid]  # an empty model grid would leave nothing to resample back from
    model_vol = resample_cubic(crop, grid)
    del crop
    S = sliding_window(model_vol, folds, o["patch"], o["num_classes"], 0.5)
    del model_vol
    spm, n_out = o["spm"], o["n_out"]
    bg = 5 if spm else 0

    if o["upsample"]:
        full = compute_new_shape((nz, ny, nx), [v[2], v[1], v[0]], [s, s, s])
        lo = [llround(float(a0) * float(va) / float(s)) for a0, va in zip((z0, y0, x0), (v[2], v[1], v[0]))]
        hi = [min(l + e, f) for l, e, f in zip(lo, S.shape[1:], full)]
        ext = [h - l for h, l in zip(hi, lo)]
        N = upsample_affine(M, v, s)
        if not o["tpm"]:
            out = np.full(full, bg, dtype=np.uint8)
            lab = labels_from_scores(S, spm)
            out[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = lab[:ext[0], :ext[1], :ext[2]]
            return np.ascontiguousarray(out.transpose(2, 1, 0)), N
        P = probabilities(S, o["tpm_t"], spm, n_out)
        out = np.zeros((n_out,) + tuple(full), dtype=F32)
        out[bg] = 1
        out[:, lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = P[:, :ext[0], :ext[1], :ext[2]]
        return np.ascontiguousarray(out.transpose(3, 2, 1, 0)), N

    B = resample_trilinear(S, (z1 - z0, y1 - y0, x1 - x0))
    del S
    if not o["tpm"]:
        can = np.full((nz, ny, nx), bg, dtype=np.uint8)
        can[z0:z1, y0:y1, x0:x1] = labels_from_scores(B, spm)
        return from_canonical(can, perm, flip)
    P = probabilities(B, o["tpm_t"], spm, n_out)
    can = np.zeros((n_out, nz, ny, nx), dtype=F32)
    can[bg] = 1
    can[:, z0:z1, y0:y1, x0:x1] = P
    # channels last, as MATLAB's d0 x d1 x d2 x n_out
    return np.stack([from_canonical(can[c], perm, flip) for c in range(n_out)], axis=-1)
