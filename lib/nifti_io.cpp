#include "nifti_io.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "large_buffer.h"
#include "orient.h"
#include "tuvaro_zlib.h"

namespace velk {

namespace {

constexpr std::size_t kHeaderSize = 348;
constexpr std::size_t kDataStart = 352;

template <typename T>
T get(const std::vector<std::uint8_t>& b, std::size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

template <typename T>
void put(std::vector<std::uint8_t>& b, std::size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof(T));
}

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + ": " + path);
}

std::size_t element_size(int datatype) {
    switch (datatype) {
        case 2: case 256: return 1;
        case 4: case 512: return 2;
        case 8: case 16: case 768: return 4;
        case 64: return 8;
        default: return 0;
    }
}

std::array<float, 16> quaternion_affine(const std::vector<std::uint8_t>& h) {
    double b = get<float>(h, 256), c = get<float>(h, 260), d = get<float>(h, 264);
    double a2 = 1.0 - (b * b + c * c + d * d);
    double a;
    if (a2 < 1e-7) {
        const double s = 1.0 / std::sqrt(b * b + c * c + d * d);
        b *= s, c *= s, d *= s;
        a = 0.0;
    } else {
        a = std::sqrt(a2);
    }
    const double p1 = get<float>(h, 80), p2 = get<float>(h, 84), p3 = get<float>(h, 88);
    const double x = p1 > 0 ? p1 : 1.0, y = p2 > 0 ? p2 : 1.0;
    double z = p3 > 0 ? p3 : 1.0;
    if (get<float>(h, 76) < 0) z = -z;
    const double R[3][3] = {
        {a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
        {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
        {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b}};
    const double off[3] = {get<float>(h, 268), get<float>(h, 272), get<float>(h, 276)};
    std::array<float, 16> A{};
    for (int r = 0; r < 3; ++r) {
        A[4 * r + 0] = static_cast<float>(R[r][0] * x);
        A[4 * r + 1] = static_cast<float>(R[r][1] * y);
        A[4 * r + 2] = static_cast<float>(R[r][2] * z);
        A[4 * r + 3] = static_cast<float>(off[r]);
    }
    A[15] = 1.0f;
    return A;
}

template <typename T>
void to_canonical(const std::uint8_t* p, const std::array<long, 3>& d, NiftiImage& img) {
    std::vector<T> aligned;
    const T* src = reinterpret_cast<const T*>(p);
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0) {
        aligned.resize(static_cast<std::size_t>(d[0] * d[1] * d[2]));
        std::memcpy(aligned.data(), p, aligned.size() * sizeof(T));
        src = aligned.data();
    }
    copy_reorient_to_canonical<T>(src, d[0], d[1], d[2], img.perm, img.flip, img.volume);
}

bool gz_path(const std::string& path) {
    if (path.size() < 3) return false;
    const std::string end = path.substr(path.size() - 3);
    return end == ".gz" || end == ".GZ";
}

void write_file_bytes(const std::string& path, const std::uint8_t* bytes, std::size_t count) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) fail("failed to open file for writing", path);
    f.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    f.close();
    // A full disk may show only when the buffer is flushed at close.
    if (!f) fail("failed to write file", path);
}

// Header and data of a written image; the data area starts at byte 352 and
// is left zero for the caller to fill.
std::vector<std::uint8_t> image_header(const NiftiImage& ref, int datatype, long channels,
                                       std::size_t data_bytes) {
    std::vector<std::uint8_t> img;
    detail::assign_large(img, kDataStart + data_bytes, std::uint8_t{0});
    const bool tpm = datatype == 16;
    put<std::int32_t>(img, 0, 348);
    const std::int16_t dim[8] = {static_cast<std::int16_t>(tpm ? 4 : 3),
                                 static_cast<std::int16_t>(ref.dims[0]),
                                 static_cast<std::int16_t>(ref.dims[1]),
                                 static_cast<std::int16_t>(ref.dims[2]),
                                 static_cast<std::int16_t>(tpm ? channels : 1),
                                 1, 1, 1};
    std::memcpy(img.data() + 40, dim, sizeof dim);
    put<std::int16_t>(img, 70, static_cast<std::int16_t>(datatype));
    put<std::int16_t>(img, 72, static_cast<std::int16_t>(tpm ? 32 : 8));
    const std::array<float, 16>& A = ref.affine;
    put<float>(img, 76, -1.0f);
    for (int k = 0; k < 3; ++k) {
        const float n = std::sqrt(A[4 + k] * A[4 + k] + A[k] * A[k] + A[8 + k] * A[8 + k]);
        put<float>(img, 80 + 4 * k, n);
    }
    put<float>(img, 92, tpm ? 1.0f : 0.0f);
    put<float>(img, 108, static_cast<float>(kDataStart));
    put<std::int16_t>(img, 254, 2);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) put<float>(img, 280 + 16 * r + 4 * c, A[4 * r + c]);
    std::memcpy(img.data() + 344, "n+1", 4);
    return img;
}

// The orientation record with its flips back in file-axis order.
std::array<int, 3> file_flips(const NiftiImage& ref) {
    std::array<int, 3> f{};
    for (int a = 0; a < 3; ++a) f[a] = ref.flip[ref.perm[a]];
    return f;
}

void write_image(const std::string& path, const std::vector<std::uint8_t>& img) {
    if (!gz_path(path)) {
        write_file_bytes(path, img.data(), img.size());
        return;
    }
    const std::vector<std::uint8_t> gz =
        brevio::detail::deflate(img.data(), img.size(), tuvaro::zlib::Format::gzip, 6);
    write_file_bytes(path, gz.data(), gz.size());
}

}  // namespace

NiftiImage load_nifti_ras(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    {
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        if (!f) fail("failed to open file", path);
        // A directory opens but has no readable size.
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) fail("failed to read file", path);
        const std::streamoff size = f.tellg();
        detail::assign_large(bytes, static_cast<std::size_t>(size), std::uint8_t{0});
        f.seekg(0);
        if (!f.read(reinterpret_cast<char*>(bytes.data()), size)) fail("failed to read file", path);
    }
    if (bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) {
        std::vector<std::uint8_t> decoded = brevio::detail::inflate(bytes.data(), bytes.size());
        bytes.swap(decoded);
    }
    if (bytes.size() < kHeaderSize) fail("file too short to contain a NIfTI-1 header", path);
    const std::int32_t sizeof_hdr = get<std::int32_t>(bytes, 0);
    if (sizeof_hdr != 348)
        fail("byte-swapped NIfTI not supported (sizeof_hdr=" + std::to_string(sizeof_hdr) + ")", path);
    if (std::memcmp(bytes.data() + 344, "n+1", 3) != 0 && std::memcmp(bytes.data() + 344, "ni1", 3) != 0)
        fail("not a NIfTI-1 image (bad magic)", path);
    std::int16_t dim[8];
    std::memcpy(dim, bytes.data() + 40, sizeof dim);
    if (dim[0] <= 2) fail("NIfTI must be at least 3D", path);
    if (dim[0] != 3 && dim[4] > 1) throw std::runtime_error("4D NIfTI not supported; use a 3D volume");

    NiftiImage img;
    img.dims = {dim[1], dim[2], dim[3]};
    img.datatype = get<std::int16_t>(bytes, 70);
    if (img.dims[0] < 1 || img.dims[1] < 1 || img.dims[2] < 1)
        fail("NIfTI dimensions must be at least 1", path);

    std::array<float, 16> A{};
    if (get<std::int16_t>(bytes, 254) > 0) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) A[4 * r + c] = get<float>(bytes, 280 + 16 * r + 4 * c);
    } else if (get<std::int16_t>(bytes, 252) > 0) {
        A = quaternion_affine(bytes);
    } else {
        A[0] = get<float>(bytes, 80);
        A[5] = get<float>(bytes, 84);
        A[10] = get<float>(bytes, 88);
    }
    A[12] = A[13] = A[14] = 0.0f;
    A[15] = 1.0f;
    img.affine = A;
    if (!affine_orientable(A)) fail("NIfTI affine cannot be oriented", path);
    std::array<int, 3> flip{};
    axes_to_canonical(A, img.perm, flip);

    const float vox_offset = get<float>(bytes, 108);
    if (!std::isfinite(vox_offset) || vox_offset < 0.0f ||
        static_cast<double>(vox_offset) > static_cast<double>(bytes.size()))
        fail("invalid NIfTI vox_offset", path);
    std::size_t offset = static_cast<std::size_t>(vox_offset);
    if (offset == 0) offset = kDataStart;
    const std::size_t elem = element_size(img.datatype);
    const std::int16_t bitpix = get<std::int16_t>(bytes, 72);
    if (elem != 0 && bitpix < static_cast<std::int16_t>(8 * elem))
        fail("NIfTI bitpix smaller than its datatype", path);
    const std::uint64_t count = static_cast<std::uint64_t>(img.dims[0] * img.dims[1] * img.dims[2]);
    const std::uint64_t need = static_cast<std::uint64_t>(bitpix < 0 ? 0 : bitpix / 8) * count;
    if (offset + need > bytes.size()) throw std::runtime_error("NIfTI file truncated: data extends past EOF");

    // The copy takes the flips by file axis; the image keeps them by canonical axis.
    img.flip = flip;
    const std::uint8_t* p = bytes.data() + offset;
    switch (img.datatype) {
        case 2: to_canonical<std::uint8_t>(p, img.dims, img); break;
        case 4: to_canonical<std::int16_t>(p, img.dims, img); break;
        case 8: to_canonical<std::int32_t>(p, img.dims, img); break;
        case 16: to_canonical<float>(p, img.dims, img); break;
        case 64: to_canonical<double>(p, img.dims, img); break;
        case 256: to_canonical<std::int8_t>(p, img.dims, img); break;
        case 512: to_canonical<std::uint16_t>(p, img.dims, img); break;
        case 768: to_canonical<std::uint32_t>(p, img.dims, img); break;
        default: throw std::runtime_error("unsupported NIfTI datatype: " + std::to_string(img.datatype));
    }
    const float slope = get<float>(bytes, 112), inter = get<float>(bytes, 116);
    std::vector<std::uint8_t>().swap(bytes);
    if (!(slope == 0.0f || (slope == 1.0f && inter == 0.0f)))
        for (float& v : img.volume.data) v = v * slope + inter;

    img.canon_affine = canonicalize_affine(A, img.perm, flip, img.dims);
    img.spacing = {std::fabs(img.canon_affine[0]), std::fabs(img.canon_affine[5]),
                   std::fabs(img.canon_affine[10])};
    for (int a = 0; a < 3; ++a) img.flip[img.perm[a]] = flip[a];
    return img;
}

void save_nifti_labels(const std::string& path, const NiftiImage& reference,
                       const std::uint8_t* labels) {
    const std::array<long, 3>& d = reference.dims;
    const Volume& v = reference.volume;
    std::vector<std::uint8_t> img =
        image_header(reference, 2, 1, static_cast<std::size_t>(d[0] * d[1] * d[2]));
    copy_reorient_from_canonical<std::uint8_t, std::uint8_t>(labels, v.nz, v.ny, v.nx, d[0], d[1],
                                                             d[2], reference.perm,
                                                             file_flips(reference),
                                                             img.data() + kDataStart);
    write_image(path, img);
}

void save_nifti_tpm(const std::string& path, const NiftiImage& reference, const float* maps,
                    long channels) {
    const std::array<long, 3>& d = reference.dims;
    const Volume& v = reference.volume;
    const long n = d[0] * d[1] * d[2];
    const long cn = v.nz * v.ny * v.nx;
    std::vector<std::uint8_t> img = image_header(
        reference, 16, channels, static_cast<std::size_t>(n * channels) * sizeof(float));
    float* out = reinterpret_cast<float*>(img.data() + kDataStart);
    const std::array<int, 3> flip = file_flips(reference);
    for (long c = 0; c < channels; ++c)
        copy_reorient_from_canonical<float, float>(maps + c * cn, v.nz, v.ny, v.nx, d[0], d[1], d[2],
                                                   reference.perm, flip, out + c * n);
    write_image(path, img);
}

}  // namespace velk
