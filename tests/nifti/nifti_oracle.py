"""NIfTI reading and writing against nibabel.

Fixtures are written by nibabel at test time into the build tree: the eight
datatypes with and without scaling, sform only, qform only (both qfac signs),
pixdim only, oblique, sform beside a different qform, plain and gzip. Our
canonical voxels, affines and orientation must equal nibabel's
as_closest_canonical; nibabel's own test files read or fail with the exact
message; written label and probability files read back in nibabel; header
corruptions give their messages.

    nifti_oracle.py PROBE
"""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import warnings

import numpy as np
import nibabel as nib
from nibabel.orientations import io_orientation

PROBE = sys.argv[1]
WORK = os.path.join(os.environ.get("CORVALE_BUILD_DIR", "."), "tests", "nifti", "work")
failures = []
checks = [0]


def check(cond, what):
    checks[0] += 1
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    p = subprocess.run([PROBE] + [str(a) for a in args], capture_output=True, text=True)
    return p.returncode, p.stdout


def read(path):
    """Our reader: (record dict, canonical voxels as an (nx, ny, nz) array) or the error text."""
    out = os.path.join(WORK, "canon.raw")
    rc, text = run("read", path, out)
    if rc != 0:
        return text.strip()
    rec = {}
    for line in text.splitlines():
        k, *v = line.split()
        rec[k] = np.array([float(x) for x in v])
    shape = rec["shape"].astype(int)
    vox = np.fromfile(out, np.float32).reshape(shape, order="F")
    return rec, vox


def rotation(deg_x, deg_z):
    tx, tz = np.deg2rad(deg_x), np.deg2rad(deg_z)
    rx = np.array([[1, 0, 0], [0, np.cos(tx), -np.sin(tx)], [0, np.sin(tx), np.cos(tx)]])
    rz = np.array([[np.cos(tz), -np.sin(tz), 0], [np.sin(tz), np.cos(tz), 0], [0, 0, 1]])
    return rx @ rz


def affine(lin, t):
    a = np.eye(4)
    a[:3, :3] = lin
    a[:3, 3] = t
    return a


SHAPE = (5, 4, 3)
GEOMETRIES = {
    # name: (sform affine or None, qform affine or None)
    "sform": (affine(np.diag([-1.5, 2.0, 2.5])[[1, 0, 2]], [10, -20, 30]), None),
    "qform_pos": (None, affine(rotation(10, -5) @ np.diag([1.2, 0.9, 2.0]), [-5, 6, 7])),
    "qform_neg": (None, affine(rotation(-8, 12) @ np.diag([-1.0, 1.1, 1.3]), [1, 2, 3])),
    "pixdim": (None, None),
    "oblique": (affine(rotation(20, 15) @ np.diag([0.8, 1.0, 1.7]), [-60, 50, -40]), None),
    "sform_over_qform": (affine(np.diag([1.0, -1.0, 1.0]), [0, 3, 0]),
                         affine(np.diag([3.0, 3.0, 3.0]), [9, 9, 9])),
    "diagonal": (affine(np.diag([2.0, 3.0, 4.0]), [1, 2, 3]), None),
}
DTYPES = {2: np.uint8, 4: np.int16, 8: np.int32, 16: np.float32, 64: np.float64,
          256: np.int8, 512: np.uint16, 768: np.uint32}


def make_image(data, geometry, dtype=None):
    sform, qform = GEOMETRIES[geometry]
    img = nib.Nifti1Image(data, None)
    img.header.set_zooms((1.7, 0.6, 2.2))
    if sform is not None:
        img.set_sform(sform, code=2)
    else:
        img.set_sform(np.eye(4), code=0)
    if qform is not None:
        img.set_qform(qform, code=1)
    else:
        img.set_qform(np.eye(4), code=0)
    if dtype is not None:
        img.set_data_dtype(dtype)
    return img


def expected_affine(img, geometry):
    if geometry == "pixdim":
        return np.diag(list(img.header["pixdim"][1:4]) + [1.0])
    return img.affine


def compare_read(path, img, geometry, datatype):
    got = read(path)
    name = os.path.basename(path)
    if isinstance(got, str):
        check(False, "%s: %s" % (name, got))
        return
    rec, vox = got
    want_aff = expected_affine(img, geometry)
    ornt = io_orientation(want_aff)
    ref = nib.as_closest_canonical(nib.Nifti1Image(np.asarray(img.dataobj), want_aff))
    ref_data = np.asarray(nib.load(path).get_fdata())
    ref_data = nib.as_closest_canonical(nib.Nifti1Image(ref_data, want_aff)).get_fdata()
    check(list(rec["dims"]) == list(img.shape), name + " dims")
    check(int(rec["datatype"][0]) == datatype, name + " datatype")
    check(list(rec["perm"]) == list(ornt[:, 0]), name + " perm")
    flips = np.zeros(3)
    flips[ornt[:, 0].astype(int)] = ornt[:, 1]
    check(list(rec["flip"]) == list(flips), name + " flip")
    check(np.allclose(rec["affine"].reshape(4, 4), want_aff, rtol=1e-6, atol=1e-5),
          name + " affine")
    check(np.allclose(rec["canon"].reshape(4, 4), ref.affine, rtol=1e-6, atol=1e-4),
          name + " canonical affine")
    check(np.allclose(rec["spacing"], np.abs(np.diag(ref.affine)[:3]), rtol=1e-6),
          name + " spacing")
    check(vox.shape == ref_data.shape and
          np.allclose(vox, ref_data, rtol=1e-6, atol=1e-6 * np.abs(ref_data).max()),
          name + " voxels")


def save(img, path, slope=None, inter=0.0):
    """nibabel writes the file; a scaling is then set in its header bytes."""
    plain = path[:-3] if path.endswith(".gz") else path
    img.to_filename(plain)
    if slope is not None:
        b = bytearray(open(plain, "rb").read())
        struct.pack_into("<ff", b, 112, slope, inter)
        open(plain, "wb").write(bytes(b))
    if plain != path:
        with open(plain, "rb") as f, gzip.open(path, "wb") as g:
            g.write(f.read())
        os.remove(plain)


def raw_header(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        return f.read(352)


def fixtures():
    rng = np.random.default_rng(11)
    geos = list(GEOMETRIES)
    n = 0
    for code, dt in DTYPES.items():
        info = np.iinfo(dt) if np.issubdtype(dt, np.integer) else None
        # uint32 spans its whole range: values from 2^31 up read unsigned.
        top = info.max if dt == np.uint32 else 3000000
        lo, hi = (max(info.min, -30000), min(info.max, top)) if info else (-1e4, 1e4)
        raw = rng.integers(lo, hi, SHAPE, endpoint=True).astype(dt) if info else \
            rng.uniform(lo, hi, SHAPE).astype(dt)
        if dt == np.uint32:
            raw.flat[:4] = [2 ** 31, 3 * 10 ** 9, 2 ** 32 - 1, 0]
        for slope in (None, 0.37):
            for ext in (".nii", ".nii.gz"):
                geo = geos[n % len(geos)]
                n += 1
                path = os.path.join(WORK, "dt%d_%s_%s%s" % (code, "scaled" if slope else "plain",
                                                           geo, ext))
                save(make_image(raw, geo), path, slope, -12.5)
                img = nib.load(path)
                if slope:
                    check(np.float32(img.dataobj.slope) == np.float32(slope), path + " has scaling")
                compare_read(path, img, geo, code)
    for geo in geos:
        for ext in (".nii", ".nii.gz"):
            data = rng.integers(0, 250, SHAPE).astype(np.uint8)
            path = os.path.join(WORK, "geo_%s%s" % (geo, ext))
            make_image(data, geo).to_filename(path)
            compare_read(path, nib.load(path), geo, 2)
            check_writers(path, data, geo)


def check_writers(src, data, geo):
    img = nib.load(src)
    pix = np.linalg.norm(expected_affine(img, geo)[:3, :3].astype(np.float32), axis=0)
    for ext in (".nii", ".nii.gz"):
        for kind in ("labels", "tpm"):
            out = src.replace(".nii", "").replace(".gz", "") + "_" + kind + ext
            args = (kind, src, out) + ((3,) if kind == "tpm" else ())
            rc, text = run(*args)
            if rc != 0:
                check(False, "%s: %s" % (out, text))
                continue
            back = nib.load(out)
            h = back.header
            name = os.path.basename(out)
            if kind == "labels":
                check(h["datatype"] == 2 and h["bitpix"] == 8 and h["dim"][0] == 3, name + " type")
                check(np.array_equal(np.asarray(back.dataobj), data), name + " data")
                check(float(h["pixdim"][4]) == 0.0, name + " pixdim[4]")
            else:
                want = np.stack([data.astype(np.float32) * (c + 1) for c in range(3)], axis=3)
                check(h["datatype"] == 16 and h["bitpix"] == 32 and h["dim"][0] == 4 and
                      h["dim"][4] == 3, name + " type")
                check(np.array_equal(np.asarray(back.dataobj), want), name + " data")
                check(float(h["pixdim"][4]) == 1.0, name + " pixdim[4]")
                check(os.path.getsize(out) == 352 + 12 * data.size or ext == ".nii.gz",
                      name + " size")
            check(h["sform_code"] == 2 and h["qform_code"] == 0, name + " codes")
            check(np.allclose(h.get_sform(), expected_affine(img, geo), rtol=1e-6, atol=1e-5),
                  name + " affine")
            check(np.allclose(h["pixdim"][1:4], pix, rtol=1e-6) and h["pixdim"][0] == -1.0,
                  name + " pixdim")
            check(struct.unpack_from("<f", raw_header(out), 108)[0] == 352.0 and
                  raw_header(out)[344:348] == b"n+1\0", name + " vox_offset and magic")
            if ext == ".nii.gz":
                check(subprocess.run(["gzip", "-t", out]).returncode == 0, name + " gzip -t")
            if kind == "labels":
                a, b = read(src), read(out)
                check(not isinstance(b, str) and np.array_equal(a[1], b[1]) and
                      all(np.array_equal(a[0][k], b[0][k]) for k in
                          ("affine", "perm", "flip", "dims")), name + " reads back")


# nibabel's own test images (NIfTI-1, NIfTI-2 and CIFTI), named: other files
# may sit beside them.
NIBABEL_FILES = ("anatomical.nii", "example4d.nii.gz", "example_nifti2.nii.gz", "functional.nii",
                 "reoriented_anat_moved.nii", "resampled_anat_moved.nii", "row_major.dconn.nii", "standard.nii.gz")


def nibabel_test_files():
    data_dir = os.path.join(os.path.dirname(nib.__file__), "tests", "data")
    for f in (os.path.join(data_dir, n) for n in NIBABEL_FILES):
        opener = gzip.open if f.endswith(".gz") else open
        with opener(f, "rb") as fh:
            head = fh.read(348)
        got = read(f)
        name = os.path.basename(f)
        sizeof_hdr = struct.unpack("<i", head[:4])[0]
        if sizeof_hdr != 348:
            want = "error: byte-swapped NIfTI not supported (sizeof_hdr=%d): %s" % (sizeof_hdr, f)
            check(got == want, "%s: %r" % (name, got))
            continue
        img = nib.load(f)
        if len(img.shape) > 3 and img.shape[3] > 1:
            check(got == "error: 4D NIfTI not supported; use a 3D volume", "%s: %r" % (name, got))
            continue
        h = img.header
        geo = "sform" if h["sform_code"] > 0 else ("qform" if h["qform_code"] > 0 else "pixdim")
        compare_read(f, img, geo, int(h["datatype"]))


def patched(base, name, edits=(), cut=None, extra=b""):
    b = bytearray(open(base, "rb").read())
    for off, fmt, val in edits:
        struct.pack_into(fmt, b, off, *(val if isinstance(val, tuple) else (val,)))
    if cut is not None:
        b = b[:cut]
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(bytes(b) + extra)
    return path


def nibabel_geometry(path):
    """nibabel's image of a file and its canonical affine; None where nibabel
    fails on it or gives no finite canonical affine."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            img = nib.load(path)
            img.get_fdata()
            canon = nib.as_closest_canonical(img).affine
    except Exception:
        return None
    return img if np.all(np.isfinite(canon)) else None


def compare_with_nibabel(path):
    img = nibabel_geometry(path)
    if img is None:
        check(False, os.path.basename(path) + ": nibabel does not read it")
        return
    h = img.header
    geo = "sform" if h["sform_code"] > 0 else ("qform" if h["qform_code"] > 0 else "pixdim")
    compare_read(path, img, geo, int(h["datatype"]))


NIBABEL = "reads as nibabel does"


class Refused:
    """Our reader fails with the message; nibabel gives no usable image either."""

    def __init__(self, msg):
        self.msg = msg


def edge_cases():
    data = np.arange(60, dtype=np.uint8).reshape(SHAPE, order="F")
    base = os.path.join(WORK, "base.nii")
    make_image(data, "diagonal").to_filename(base)
    size = os.path.getsize(base)
    err = lambda msg, p: "error: %s: %s" % (msg, p)
    nan, inf = float("nan"), float("inf")
    bad_affine = "invalid NIfTI affine"
    # The base has sform_code 2 and qform_code 0; these make it a qform file
    # with a rotation, or a pixdim-only one.
    qform = [(254, "<h", 0), (252, "<h", 1), (256, "<3f", (0.1, 0.2, 0.3)),
             (268, "<3f", (4.0, 5.0, 6.0)), (76, "<f", 1.0), (80, "<3f", (2.0, 3.0, 4.0))]
    no_form = [(254, "<h", 0), (252, "<h", 0), (80, "<3f", (2.0, 3.0, 4.0))]
    table = [
        # name, edits, cut, expected: an error, None (reads, then the voxel
        # check), NIBABEL (reads, compared with nibabel) or Refused
        ("short.nii", [], 100, lambda p: err("file too short to contain a NIfTI-1 header", p)),
        ("empty.nii", [], 0, lambda p: err("file too short to contain a NIfTI-1 header", p)),
        ("magic.nii", [(344, "4s", b"xx1\0")], None, lambda p: err("not a NIfTI-1 image (bad magic)", p)),
        ("ni1.nii", [(344, "4s", b"ni1\0")], None, None),
        ("dim2.nii", [(40, "<h", 2)], None, lambda p: err("NIfTI must be at least 3D", p)),
        ("dim4.nii", [(40, "<h", 4), (48, "<h", 2)], None,
         lambda p: "error: 4D NIfTI not supported; use a 3D volume"),
        ("dim4_1.nii", [(40, "<h", 4), (48, "<h", 1)], None, None),
        ("dim5.nii", [(40, "<h", 5), (48, "<h", 1), (50, "<h", 3)], None, None),
        ("dimzero.nii", [(42, "<h", 0)], None, lambda p: err("NIfTI dimensions must be at least 1", p)),
        ("dimneg.nii", [(44, "<h", -3)], None, lambda p: err("NIfTI dimensions must be at least 1", p)),
        ("offneg.nii", [(108, "<f", -4.0)], None, lambda p: err("invalid NIfTI vox_offset", p)),
        ("offnan.nii", [(108, "<f", float("nan"))], None, lambda p: err("invalid NIfTI vox_offset", p)),
        ("offinf.nii", [(108, "<f", float("inf"))], None, lambda p: err("invalid NIfTI vox_offset", p)),
        ("offfar.nii", [(108, "<f", 1e9)], None, lambda p: err("invalid NIfTI vox_offset", p)),
        # An offset inside the header and its extension bytes: nibabel refuses
        # it in a single file ("too low"); with "ni1" it reads header bytes as
        # voxels, we refuse that too. 352 is the first allowed.
        ("off1.nii", [(108, "<f", 1.0)], None, Refused("invalid NIfTI vox_offset")),
        ("off100.nii", [(108, "<f", 100.0)], None, Refused("invalid NIfTI vox_offset")),
        ("off348.nii", [(108, "<f", 348.0)], None, Refused("invalid NIfTI vox_offset")),
        ("off351.nii", [(108, "<f", 351.9)], None, Refused("invalid NIfTI vox_offset")),
        ("off352.nii", [(108, "<f", 352.0)], None, NIBABEL),
        ("ni1_off100.nii", [(344, "4s", b"ni1\0"), (108, "<f", 100.0)], None,
         lambda p: err("invalid NIfTI vox_offset", p)),
        ("bitpix.nii", [(70, "<h", 4), (72, "<h", 8)], None,
         lambda p: err("NIfTI bitpix smaller than its datatype", p)),
        ("int64.nii", [(70, "<h", 1024), (72, "<h", 8)], None,
         lambda p: "error: unsupported NIfTI datatype: 1024"),
        ("trunc.nii", [], size - 10, lambda p: "error: NIfTI file truncated: data extends past EOF"),
        ("int16_trunc.nii", [(70, "<h", 4), (72, "<h", 16)], None,
         lambda p: "error: NIfTI file truncated: data extends past EOF"),
        ("nanaffine.nii", [(284, "<f", nan), (300, "<f", nan), (316, "<f", nan)], None,
         Refused(bad_affine)),
        # Scaling: a non-finite slope is no scaling; a non-finite intercept
        # beside a valid slope is refused.
        ("scl_ct.nii", [(112, "<2f", (1.0, -1024.0))], None, NIBABEL),
        ("scl_nan.nii", [(112, "<2f", (nan, nan))], None, NIBABEL),
        ("scl_inf.nii", [(112, "<2f", (-inf, 5.0))], None, NIBABEL),
        ("scl_inter_nan.nii", [(112, "<2f", (2.0, nan))], None, Refused("invalid NIfTI scl_inter")),
        ("scl_inter_inf.nii", [(112, "<2f", (1.0, inf))], None, Refused("invalid NIfTI scl_inter")),
        # Geometry: a zero, non-finite or singular affine is refused; a bad
        # sform does not fall back to a valid qform.
        ("sform_zero_col.nii", [(252, "<h", 1), (312, "<4f", (0.0, 0.0, 0.0, 3.0))], None,
         Refused(bad_affine)),
        ("sform_inf.nii", [(280, "<f", inf)], None, Refused(bad_affine)),
        ("sform_nan.nii", [(284, "<f", nan)], None, Refused(bad_affine)),
        ("sform_shift_nan.nii", [(292, "<f", nan)], None, Refused(bad_affine)),
        ("sform_singular.nii", [(280, "<12f", (2, 2, 0, 1, 3, 3, 0, 2, 0, 0, 4, 3))], None,
         lambda p: err(bad_affine, p)),
        # Invertible, but the axis choice leaves file axis 2 no step along
        # world z: a zero spacing.
        ("sform_zero_step.nii", [(280, "<12f", (1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0))], None,
         lambda p: err(bad_affine, p)),
        ("qform_qfac0.nii", qform + [(76, "<f", 0.0)], None, NIBABEL),
        ("qform_pixdim0.nii", qform + [(80, "<f", 0.0)], None, NIBABEL),
        ("qform_pixdim_nan.nii", qform + [(84, "<f", nan)], None, Refused(bad_affine)),
        ("qform_quat_nan.nii", qform + [(260, "<f", nan)], None, Refused(bad_affine)),
        ("qform_shift_inf.nii", qform + [(272, "<f", inf)], None, Refused(bad_affine)),
        ("pixdim0.nii", no_form + [(80, "<f", 0.0)], None, NIBABEL),
        ("pixdim_inf.nii", no_form + [(88, "<f", inf)], None, Refused(bad_affine)),
    ]
    for name, edits, cut, want in table:
        p = patched(base, name, edits, cut)
        got = read(p)
        shown = got if isinstance(got, str) else "reads, spacing %s" % got[0]["spacing"]
        if want is NIBABEL:
            compare_with_nibabel(p)
        elif isinstance(want, Refused):
            check(got == err(want.msg, p), "%s: %s" % (name, shown))
            check(nibabel_geometry(p) is None, name + ": nibabel reads it")
        elif want is not None:
            check(got == want(p), "%s: %s" % (name, shown))
        else:
            check(not isinstance(got, str) and np.array_equal(got[1], data), name + " reads")
    check(read(os.path.join(WORK, "missing.nii")) ==
          err("failed to open file", os.path.join(WORK, "missing.nii")), "missing file")
    got = read(WORK)
    check(isinstance(got, str) and got.startswith("error: failed to "), "directory: %r" % (got,))

    # vox_offset 0 reads from 352; 400.7 from 400.
    raw = open(base, "rb").read()
    p = patched(base, "off0.nii", [(108, "<f", 0.0)])
    check(np.array_equal(read(p)[1], data), "vox_offset 0")
    p = os.path.join(WORK, "off400.nii")
    moved = bytearray(raw[:352] + bytes(48) + raw[352:])
    struct.pack_into("<f", moved, 108, 400.7)
    open(p, "wb").write(bytes(moved))
    check(np.array_equal(read(p)[1], data), "vox_offset 400.7")
    # The same offset check on the decoded bytes of a .nii.gz.
    p = os.path.join(WORK, "off100.nii.gz")
    with gzip.open(p, "wb") as g:
        g.write(open(os.path.join(WORK, "off100.nii"), "rb").read())
    check(read(p) == err("invalid NIfTI vox_offset", p), "vox_offset 100 gzip: %r" % (read(p),))

    # Scaling: slope 0 leaves the values, slope 2 inter 1 maps 3 to 7.
    for slope, inter, want in [(0.0, 5.0, data), (2.0, 1.0, data * 2.0 + 1), (1.0, 0.0, data)]:
        p = patched(base, "scl.nii", [(112, "<f", slope), (116, "<f", inter)])
        check(np.array_equal(read(p)[1], want), "scaling %g %g" % (slope, inter))

    # qform with b = c = d = 0: diag(pixdim, non-positive -> 1, z negated by qfac) + qoffset.
    q = [(254, "<h", 0), (252, "<h", 1), (256, "<3f", 0.0), (76, "<f", -1.0),
         (80, "<f", 2.0), (84, "<f", -1.0), (88, "<f", 0.0)]
    b = bytearray(raw)
    for off, fmt, val in q:
        struct.pack_into(fmt, b, off, *([val] * (3 if fmt == "<3f" else 1)))
    struct.pack_into("<3f", b, 268, 4.0, 5.0, 6.0)
    p = os.path.join(WORK, "qdiag.nii")
    open(p, "wb").write(bytes(b))
    got = read(p)
    check(np.array_equal(got[0]["affine"], [2, 0, 0, 4, 0, 1, 0, 5, 0, 0, -1, 6, 0, 0, 0, 1]),
          "qform diagonal: %r" % (got[0]["affine"] if not isinstance(got, str) else got))

    # gzip: two members made with gzip and cat; trailing garbage ignored; a bad CRC fails.
    half = len(raw) // 2
    parts = [subprocess.run(["gzip", "-c"], input=chunk, capture_output=True).stdout
             for chunk in (raw[:half], raw[half:])]
    p = os.path.join(WORK, "two.nii.gz")
    open(p, "wb").write(parts[0] + parts[1] + b"junk")
    check(not isinstance(read(p), str) and np.array_equal(read(p)[1], data), "two members")
    bad = bytearray(parts[0] + parts[1])
    bad[len(parts[0]) - 8] ^= 1
    p = os.path.join(WORK, "badcrc.nii.gz")
    open(p, "wb").write(bytes(bad))
    check(read(p) == "error: gzip decode failed (corrupt stream)", "bad CRC: %r" % (read(p),))

    # A written .gz larger than one 4 MiB chunk: gzip -t, nibabel and our reader agree.
    big = np.random.default_rng(5).integers(0, 255, (200, 160, 150)).astype(np.uint8)
    src = os.path.join(WORK, "bigsrc.nii")
    make_image(big, "diagonal").to_filename(src)
    out = os.path.join(WORK, "bigout.nii.gz")
    check(run("labels", src, out)[0] == 0, "large gzip write")
    check(subprocess.run(["gzip", "-t", out]).returncode == 0, "large gzip -t")
    check(np.array_equal(np.asarray(nib.load(out).dataobj), big), "large gzip in nibabel")
    check(np.array_equal(read(out)[1], big), "large gzip read back")

    # Big-endian file written by nibabel.
    p = os.path.join(WORK, "big.nii")
    nib.Nifti1Image(data, np.eye(4), nib.Nifti1Header(endianness=">")).to_filename(p)
    check(read(p) == err("byte-swapped NIfTI not supported (sizeof_hdr=1543569408)", p),
          "big endian: %r" % (read(p),))

    # Writers: open and write failures, the .gz endings.
    bad_dir = os.path.join(WORK, "no", "such", "dir", "out.nii")
    check(run("labels", base, bad_dir)[1].strip() ==
          err("failed to open file for writing", bad_dir), "open for writing")
    if os.path.exists("/dev/full"):
        check(run("labels", base, "/dev/full")[1].strip() ==
              err("failed to write file", "/dev/full"), "full disk")
    for ending, compressed in [(".Gz", False), (".gZ", False), (".nii", False), (".GZ", True),
                               (".gz", True)]:
        p = os.path.join(WORK, "ending" + ending)
        rc, text = run("labels", base, p)
        with open(p, "rb") as f:
            magic = f.read(2)
        check(rc == 0 and (magic == b"\x1f\x8b") == compressed, "ending " + ending)


def label_casts():
    """The probe's labels are the voxels clamped to 0..255 and truncated, NaN as 0."""
    nan, inf = float("nan"), float("inf")
    table = [(-5.0, 0), (-0.5, 0), (0.0, 0), (2.7, 2), (254.9, 254), (255.0, 255), (255.9, 255),
             (256.0, 255), (300.0, 255), (1e30, 255), (-1e30, 0), (inf, 255), (-inf, 0), (nan, 0)]
    src = os.path.join(WORK, "casts.nii")
    vox = np.array([v for v, _ in table], np.float32).reshape(len(table), 1, 1)
    make_image(vox, "diagonal").to_filename(src)
    out = os.path.join(WORK, "casts_labels.nii")
    rc, text = run("labels", src, out)
    got = np.asarray(nib.load(out).dataobj).ravel().tolist() if rc == 0 else text
    check(got == [w for _, w in table], "labels of out-of-range voxels: %r" % (got,))


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    fixtures()
    nibabel_test_files()
    edge_cases()
    label_casts()
    print("%d checks, %d failures" % (checks[0], len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
