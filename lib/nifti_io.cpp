#include "nifti_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "orient.h"
#include "scratch_pool.h"
#include "stale_files.h"
#include "tuvaro_zlib.h"

namespace velk {

namespace {

namespace tz = tuvaro::zlib;

constexpr std::size_t kHeaderSize = 348;
constexpr std::size_t kDataStart = 352;
// Voxel bytes per unit of parallel work; smaller images are done on the
// calling thread.
constexpr std::size_t kSlab = std::size_t(1) << 20;
// Size limit of the header checks while the decoded size is still unknown.
constexpr std::size_t kUnknownSize = std::size_t(1) << 62;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

template <typename T>
T get(const std::uint8_t* b, std::size_t off) {
    T v;
    std::memcpy(&v, b + off, sizeof(T));
    return v;
}

template <typename T>
void put(std::uint8_t* b, std::size_t off, T v) {
    std::memcpy(b + off, &v, sizeof(T));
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

// Threads of the codec (BREVIO_THREADS), used for the voxel loops as well.
int codec_threads() { return tz::detail::env_int("BREVIO_THREADS", 0); }

// fn(first, count) over [0, n) in pieces of about `piece`, on up to threads
// threads; one piece is done on the calling thread.
void for_pieces(std::size_t n, std::size_t piece, int threads,
                const std::function<void(std::size_t, std::size_t)>& fn) {
    const std::size_t pieces = n == 0 ? 0 : (n + piece - 1) / piece;
    const bool ok = tz::detail::parallel_for(pieces, threads, [&](std::size_t i) {
        fn(i * piece, std::min(piece, n - i * piece));
    });
    // Only an allocation can fail on a worker.
    if (!ok) throw std::bad_alloc();
}

std::array<float, 16> quaternion_affine(const std::uint8_t* h) {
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
    // Non-positive voxel sizes count as 1; a NaN stays and is refused later.
    const double p1 = get<float>(h, 80), p2 = get<float>(h, 84), p3 = get<float>(h, 88);
    const double x = p1 <= 0 ? 1.0 : p1, y = p2 <= 0 ? 1.0 : p2;
    double z = p3 <= 0 ? 1.0 : p3;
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

// What the reader takes from a header, or the message of the first check it
// fails (in the order of the checks). size: bytes of the (decoded) file.
struct Header {
    std::string error;
    std::array<long, 3> dims{};
    int datatype = 0;
    std::array<float, 16> affine{};
    std::array<int, 3> perm{0, 1, 2};
    std::array<int, 3> flip{1, 1, 1};  // by file axis
    std::size_t offset = 0;            // first voxel byte
    std::size_t elem = 0;              // bytes per voxel
    std::uint64_t need = 0;            // bytes the size check asks for
    std::uint64_t declared = 0;        // bytes of every volume, up to 2^64 - 1
    float slope = 0.0f, inter = 0.0f;
};

Header parse_header(const std::uint8_t* b, std::size_t size, const std::string& path) {
    Header h;
    auto refuse = [&](const std::string& what, bool with_path = true) {
        h.error = with_path ? what + ": " + path : what;
        return h;
    };
    if (size < kHeaderSize) return refuse("file too short to contain a NIfTI-1 header");
    const std::int32_t sizeof_hdr = get<std::int32_t>(b, 0);
    if (sizeof_hdr != 348)
        return refuse("byte-swapped NIfTI not supported (sizeof_hdr=" + std::to_string(sizeof_hdr) + ")");
    if (std::memcmp(b + 344, "n+1", 3) != 0 && std::memcmp(b + 344, "ni1", 3) != 0)
        return refuse("not a NIfTI-1 image (bad magic)");
    std::int16_t dim[8];
    std::memcpy(dim, b + 40, sizeof dim);
    if (dim[0] <= 2) return refuse("NIfTI must be at least 3D");
    if (dim[0] != 3 && dim[4] > 1) return refuse("4D NIfTI not supported; use a 3D volume", false);
    h.dims = {dim[1], dim[2], dim[3]};
    h.datatype = get<std::int16_t>(b, 70);
    if (h.dims[0] < 1 || h.dims[1] < 1 || h.dims[2] < 1)
        return refuse("NIfTI dimensions must be at least 1");

    std::array<float, 16> A{};
    if (get<std::int16_t>(b, 254) > 0) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) A[4 * r + c] = get<float>(b, 280 + 16 * r + 4 * c);
    } else if (get<std::int16_t>(b, 252) > 0) {
        A = quaternion_affine(b);
    } else {
        // A zero voxel size counts as 1.
        for (int k = 0; k < 3; ++k) {
            const float p = get<float>(b, 80 + 4 * k);
            A[5 * k] = p == 0.0f ? 1.0f : p;
        }
    }
    A[12] = A[13] = A[14] = 0.0f;
    A[15] = 1.0f;
    h.affine = A;
    axes_to_canonical(A, h.perm, h.flip);
    if (check_affine_grid(A, h.perm).fault != GridFault::none) return refuse("invalid NIfTI affine");

    // The voxels follow the header and its extension bytes in the same
    // file; 0 means right after them.
    const float vox_offset = get<float>(b, 108);
    if (!std::isfinite(vox_offset) || vox_offset < 0.0f ||
        static_cast<double>(vox_offset) > static_cast<double>(size))
        return refuse("invalid NIfTI vox_offset");
    h.offset = static_cast<std::size_t>(vox_offset);
    if (h.offset != 0 && h.offset < kDataStart) return refuse("invalid NIfTI vox_offset");
    if (h.offset == 0) h.offset = kDataStart;
    h.elem = element_size(h.datatype);
    const std::int16_t bitpix = get<std::int16_t>(b, 72);
    if (h.elem != 0 && bitpix < static_cast<std::int16_t>(8 * h.elem))
        return refuse("NIfTI bitpix smaller than its datatype");
    const std::uint64_t count = static_cast<std::uint64_t>(h.dims[0] * h.dims[1] * h.dims[2]);
    const std::uint64_t voxel_bytes = static_cast<std::uint64_t>(bitpix < 0 ? 0 : bitpix / 8);
    h.need = h.offset + voxel_bytes * count;
    // Of the image's further dimensions (dim[0] up to 7) only the first
    // volume is read, but a stream may hold all of them.
    std::uint64_t volumes = 1;
    for (int k = 4; k <= std::min<int>(dim[0], 7); ++k)
        volumes = saturating_product(volumes, static_cast<std::uint64_t>(std::max<std::int16_t>(dim[k], 1)));
    h.declared = saturating_sum(h.offset, saturating_product(voxel_bytes * count, volumes));
    if (h.need > size) return refuse("NIfTI file truncated: data extends past EOF", false);
    if (h.elem == 0) return refuse("unsupported NIfTI datatype: " + std::to_string(h.datatype), false);
    // A slope of 0 or one that is not finite means no scaling; a valid slope
    // needs a finite intercept.
    h.slope = get<float>(b, 112);
    h.inter = get<float>(b, 116);
    if (!std::isfinite(h.slope)) h.slope = 0.0f;
    if (h.slope != 0.0f && !std::isfinite(h.inter)) return refuse("invalid NIfTI scl_inter");
    return h;
}

// Voxels [first, first + count) in file order, at src (aligned for the
// element type), onto the canonical grid.
void convert(const Header& h, const std::uint8_t* src, long first, long count, float* canonical) {
    const std::array<long, 3>& d = h.dims;
#define VELK_CONVERT(code, T)                                                                  \
    case code:                                                                                 \
        copy_range_to_canonical<T>(reinterpret_cast<const T*>(src), d[0], d[1], d[2], h.perm,  \
                                   h.flip, first, count, canonical);                           \
        break;
    switch (h.datatype) {
        VELK_CONVERT(2, std::uint8_t)
        VELK_CONVERT(4, std::int16_t)
        VELK_CONVERT(8, std::int32_t)
        VELK_CONVERT(16, float)
        VELK_CONVERT(64, double)
        VELK_CONVERT(256, std::int8_t)
        VELK_CONVERT(512, std::uint16_t)
        VELK_CONVERT(768, std::uint32_t)
        default: break;
    }
#undef VELK_CONVERT
}

// Reads count bytes at offset; false on an error or a short file.
bool read_at(int fd, std::uint8_t* dst, std::size_t count, std::size_t offset) {
    while (count > 0) {
        const ssize_t got = pread(fd, dst, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dst += got, count -= static_cast<std::size_t>(got), offset += static_cast<std::size_t>(got);
    }
    return true;
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) close(fd);
    }
};

// The image record from a checked header: the canonical volume is sized
// (its voxels to be filled), the geometry computed.
NiftiImage image_for(const Header& h) {
    NiftiImage img;
    img.dims = h.dims;
    img.datatype = h.datatype;
    img.affine = h.affine;
    img.perm = h.perm;
    size_canonical(h.dims[0], h.dims[1], h.dims[2], h.perm, img.volume);
    img.canon_affine = canonicalize_affine(h.affine, h.perm, h.flip, h.dims);
    img.spacing = {std::fabs(img.canon_affine[0]), std::fabs(img.canon_affine[5]),
                   std::fabs(img.canon_affine[10])};
    for (int a = 0; a < 3; ++a) img.flip[h.perm[a]] = h.flip[a];
    return img;
}

// Intensity scaling, unless slope is 0 or the identity.
void scale(const Header& h, std::vector<float>& v, int threads) {
    const float slope = h.slope, inter = h.inter;
    if (slope == 0.0f || (slope == 1.0f && inter == 0.0f)) return;
    for_pieces(v.size(), kSlab / sizeof(float), threads, [&](std::size_t first, std::size_t n) {
        float* p = v.data() + first;
        for (std::size_t i = 0; i < n; ++i) p[i] = p[i] * slope + inter;
    });
}

// The voxels of a plain file, read piece by piece straight into the
// conversion.
void read_plain_voxels(int fd, const Header& h, NiftiImage& img, const std::string& path,
                       int threads) {
    const long count = static_cast<long>(img.volume.data.size());
    const std::size_t piece = std::max<std::size_t>(1, kSlab / h.elem);
    std::atomic<bool> ok{true};
    for_pieces(static_cast<std::size_t>(count), piece, threads, [&](std::size_t first, std::size_t n) {
        detail::Scratch slab(n * h.elem);
        if (!read_at(fd, slab.buf.data, n * h.elem, h.offset + first * h.elem)) {
            ok.store(false);
            return;
        }
        convert(h, slab.buf.data, static_cast<long>(first), static_cast<long>(n),
                img.volume.data.data());
    });
    if (!ok.load()) fail("failed to read file", path);
}

// The voxels of a decoded file, held at data.
void convert_voxels(const std::uint8_t* data, const Header& h, NiftiImage& img, int threads) {
    const long count = static_cast<long>(img.volume.data.size());
    const std::size_t piece = std::max<std::size_t>(1, kSlab / h.elem);
    for_pieces(static_cast<std::size_t>(count), piece, threads, [&](std::size_t first, std::size_t n) {
        convert(h, data + first * h.elem, static_cast<long>(first), static_cast<long>(n),
                img.volume.data.data());
    });
}

// The image record of a header, made on a thread of its own while the
// caller goes on (fresh memory for the volume costs a page fault per page).
class ImageMaker {
public:
    void start(const Header& h, bool own_thread) {
        started_ = true;
        if (own_thread) {
            try {
                thread_ = std::thread([this, h] { make(h); });
                return;
            } catch (const std::system_error&) {
                // No thread to spare: make it here.
            }
        }
        make(h);
    }
    ~ImageMaker() { finish(); }
    // The record of h, made now unless it was started with h.
    NiftiImage take(const Header& h) {
        if (!started_) return image_for(h);
        finish();
        if (error_) std::rethrow_exception(error_);
        return std::move(img_);
    }

private:
    void make(const Header& h) {
        try {
            img_ = image_for(h);
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    bool started_ = false;
    NiftiImage img_;
    std::exception_ptr error_;
    std::thread thread_;
};

// Decodes a gzip file held in memory, keeping what its header needs; the
// stream may run past all the volumes the header declares by the larger of
// the needed bytes and kMaxPast. The
// volume is allocated while the rest of the stream decodes when the file
// plausibly expands to it, else once the data are there.
NiftiImage read_gzip(const std::uint8_t* gz, std::size_t size, const std::string& path, int threads) {
    constexpr std::uint64_t kMaxPast = std::uint64_t(64) << 20;
    // The last member's size field sizes the decoded block, as far as the
    // input plausibly expands to.
    const std::size_t isize = size >= 18 ? get<std::uint32_t>(gz, size - 4) : 0;
    const std::size_t plausible = std::min(size * tz::detail::kPlausibleExpansion, detail::ScratchPool::kMaxKept);
    detail::Scratch decoded(std::min(isize, plausible));
    ImageMaker maker;
    const bool side = tz::detail::resolve_threads(threads) > 1;
    std::uint64_t most = 0;
    const bool whole = brevio::detail::inflate_prefix(
        gz, size, decoded.buf, kHeaderSize, [&](const std::uint8_t* head, std::size_t) {
            const Header h = parse_header(head, kUnknownSize, path);
            const std::uint64_t keep = h.error.empty() ? std::max<std::uint64_t>(h.need, kHeaderSize) : kHeaderSize;
            const std::uint64_t declared = h.error.empty() ? std::max(h.declared, keep) : keep;
            most = saturating_sum(declared, std::max(keep, kMaxPast));
            const std::uint64_t volume = static_cast<std::uint64_t>(h.dims[0] * h.dims[1] * h.dims[2]) * sizeof(float);
            if (h.error.empty() && volume <= std::uint64_t(size) * tz::detail::kPlausibleExpansion)
                maker.start(h, side);
            return tz::detail::Prefix{static_cast<std::size_t>(keep), most};
        });
    std::uint8_t* bytes = decoded.buf.data;
    const Header h = parse_header(bytes, decoded.buf.size, path);
    if (!h.error.empty()) throw std::runtime_error(h.error);
    if (!whole) fail("NIfTI gzip content exceeds " + std::to_string(most) + " bytes", path);
    // The kept bytes begin with the header that started the maker, if any.
    NiftiImage img = maker.take(h);
    // Voxels off their alignment are moved down to it first.
    const std::size_t skew = h.offset % h.elem;
    if (skew != 0)
        std::memmove(bytes + h.offset - skew, bytes + h.offset, img.volume.data.size() * h.elem);
    convert_voxels(bytes + h.offset - skew, h, img, threads);
    scale(h, img.volume.data, threads);
    return img;
}

// Header and data of a written image, produced range by range: the
// reference's canonical channels reoriented onto its file grid.
struct ImageBytes {
    std::uint8_t head[kDataStart] = {};
    const NiftiImage* ref = nullptr;
    const void* canonical = nullptr;  // uint8 labels or float maps
    std::size_t elem = 0;
    long voxels = 0;  // per channel, on either grid
    std::array<int, 3> flip{};
    std::size_t total = 0;

    // Elements [first, first + count) of the data, channel-major, to dst.
    template <typename T>
    void elements(long first, long count, T* dst) const {
        const std::array<long, 3>& d = ref->dims;
        const T* maps = static_cast<const T*>(canonical);
        while (count > 0) {
            const long c = first / voxels, v = first % voxels;
            const long n = std::min(count, voxels - v);
            copy_range_from_canonical<T, T>(maps + c * voxels, d[0], d[1], d[2], ref->perm, flip,
                                            v, n, dst);
            first += n, count -= n, dst += n;
        }
    }

    template <typename T>
    void data_bytes(std::size_t lo, std::size_t hi, std::uint8_t* dst) const {
        constexpr std::size_t e = sizeof(T);
        // Whole elements where dst is aligned for them, the rest through a
        // small bounce buffer.
        T bounce[256];
        std::size_t at = lo;
        while (at < hi) {
            const std::size_t k = at / e, skip = at % e;
            const bool direct = skip == 0 && reinterpret_cast<std::uintptr_t>(dst) % alignof(T) == 0 &&
                                hi - at >= e;
            if (direct) {
                const std::size_t n = (hi - at) / e;
                elements<T>(static_cast<long>(k), static_cast<long>(n), reinterpret_cast<T*>(dst));
                at += n * e, dst += n * e;
                continue;
            }
            const std::size_t n = std::min<std::size_t>(256, (hi - at + skip + e - 1) / e);
            elements<T>(static_cast<long>(k), static_cast<long>(n), bounce);
            const std::size_t len = std::min(hi - at, n * e - skip);
            std::memcpy(dst, reinterpret_cast<const std::uint8_t*>(bounce) + skip, len);
            at += len, dst += len;
        }
    }

    // Bytes [offset, offset + length) of the image file.
    void fill(std::size_t offset, std::size_t length, std::uint8_t* dst) const {
        const std::size_t end = offset + length;
        if (offset < kDataStart) {
            const std::size_t n = std::min(end, kDataStart) - offset;
            std::memcpy(dst, head + offset, n);
            dst += n, offset += n;
        }
        if (offset >= end) return;
        if (elem == 1)
            data_bytes<std::uint8_t>(offset - kDataStart, end - kDataStart, dst);
        else
            data_bytes<float>(offset - kDataStart, end - kDataStart, dst);
    }
};

ImageBytes image_bytes(const NiftiImage& ref, int datatype, long channels, const void* canonical) {
    const std::array<long, 3>& d = ref.dims;
    const Volume& v = ref.volume;
    const auto x = [](long a, long b, long c) {
        return std::to_string(a) + "x" + std::to_string(b) + "x" + std::to_string(c);
    };
    for (long e : d)
        if (e < 0 || e > 32767) throw std::runtime_error("NIfTI dims out of range: " + x(d[0], d[1], d[2]));
    // The canonical extents that the orientation record makes of the dims.
    std::array<long, 3> extent{-1, -1, -1};
    for (int a = 0; a < 3; ++a)
        if (ref.perm[a] >= 0 && ref.perm[a] < 3) extent[ref.perm[a]] = d[a];
    if (extent != std::array<long, 3>{v.nx, v.ny, v.nz})
        throw std::runtime_error("NIfTI reference volume " + x(v.nx, v.ny, v.nz) +
                                 " does not match its dims " + x(d[0], d[1], d[2]));
    if (channels < 1 || channels > 32767)
        throw std::runtime_error("NIfTI channel count out of range: " + std::to_string(channels));
    ImageBytes img;
    img.ref = &ref;
    img.canonical = canonical;
    img.elem = datatype == 16 ? sizeof(float) : 1;
    img.voxels = d[0] * d[1] * d[2];
    for (int a = 0; a < 3; ++a) img.flip[a] = ref.flip[ref.perm[a]];
    img.total = kDataStart + static_cast<std::size_t>(img.voxels * channels) * img.elem;

    std::uint8_t* h = img.head;
    const bool tpm = datatype == 16;
    put<std::int32_t>(h, 0, 348);
    const std::int16_t dim[8] = {static_cast<std::int16_t>(tpm ? 4 : 3),
                                 static_cast<std::int16_t>(d[0]),
                                 static_cast<std::int16_t>(d[1]),
                                 static_cast<std::int16_t>(d[2]),
                                 static_cast<std::int16_t>(tpm ? channels : 1),
                                 1, 1, 1};
    std::memcpy(h + 40, dim, sizeof dim);
    put<std::int16_t>(h, 70, static_cast<std::int16_t>(datatype));
    put<std::int16_t>(h, 72, static_cast<std::int16_t>(tpm ? 32 : 8));
    const std::array<float, 16>& A = ref.affine;
    put<float>(h, 76, -1.0f);
    for (int k = 0; k < 3; ++k) {
        const float n = std::sqrt(A[4 + k] * A[4 + k] + A[k] * A[k] + A[8 + k] * A[8 + k]);
        put<float>(h, 80 + 4 * k, n);
    }
    put<float>(h, 92, tpm ? 1.0f : 0.0f);
    put<float>(h, 108, static_cast<float>(kDataStart));
    put<std::int16_t>(h, 254, 2);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) put<float>(h, 280 + 16 * r + 4 * c, A[4 * r + c]);
    std::memcpy(h + 344, "n+1", 4);
    return img;
}

bool gz_path(const std::string& path) {
    if (path.size() < 3) return false;
    const std::string end = path.substr(path.size() - 3);
    return end == ".gz" || end == ".GZ";
}

// The folder part of a path ("." for none) and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A folder, opened relative to at for the *at calls: readable (to be listed
// and flushed) where it may be, else only as a place; -1 when neither.
int open_folder(int at, const std::string& folder, bool& readable) {
    int fd = openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    readable = fd >= 0;
    if (fd < 0) fd = openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// Longest decimal process id or serial number in a temporary file's name.
constexpr std::size_t kMaxNumber = 10;
// Bytes of a temporary file's name besides its stem: ".", ".PID", ".N", ".tmp".
constexpr std::size_t kTempFixed = 1 + 2 * (1 + kMaxNumber) + 4;

// The part of a temporary file's name (".STEM.PID.N.tmp") that stands for
// its target: the target's name, or where that might not fit in the folder's
// limit of name bytes, as much of the name as leaves room for "." and a hash
// of the whole name. A cut never ends inside a UTF-8 sequence.
std::string temp_stem(const std::string& name, long limit) {
    const std::size_t room = limit > 0 ? static_cast<std::size_t>(limit) : 255;
    if (kTempFixed + name.size() <= room) return name;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    std::size_t keep = room > kTempFixed + 17 ? room - kTempFixed - 17 : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + "." + hex;
}

// A decimal number as std::to_string writes it, of at most kMaxNumber digits.
bool is_number(const std::string& s) {
    return !s.empty() && s.size() <= kMaxNumber && (s[0] != '0' || s.size() == 1) &&
           s.find_first_not_of("0123456789") == std::string::npos;
}

// The process id in file when it is a temporary file of stem, else 0.
pid_t temp_owner(const std::string& file, const std::string& stem) {
    const std::string head = "." + stem + ".", tail = ".tmp";
    if (file.size() <= head.size() + tail.size() || file.compare(0, head.size(), head) != 0 ||
        file.compare(file.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    const std::string numbers = file.substr(head.size(), file.size() - head.size() - tail.size());
    const std::size_t dot = numbers.find('.');
    if (dot == std::string::npos || !is_number(numbers.substr(0, dot)) || !is_number(numbers.substr(dot + 1)))
        return 0;
    const long long pid = std::stoll(numbers.substr(0, dot));
    return pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Removes the stale temporary files of stem in the folder dir: only regular
// files of one link that belong to the writer's user.
void remove_stale_temps(int dir, const std::string& stem) {
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (!listing) {
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<std::string> stale;
    const time_t now = std::time(nullptr);
    while (const dirent* e = readdir(listing)) {
        const pid_t pid = temp_owner(e->d_name, stem);
        struct stat st{};
        if (pid <= 0 || fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_nlink != 1 || st.st_uid != geteuid())
            continue;
        if (left_by_ended_writer(pid, st.st_mtime, now)) stale.push_back(e->d_name);
    }
    closedir(listing);
    for (const std::string& name : stale) unlinkat(dir, name.c_str(), 0);
}

// A file written whole or not at all: the bytes go to a temporary file in
// the target's folder, which is flushed and renamed over the target once all
// are written, and the folder flushed; on any failure before the rename it
// is removed and the target left as it was. The temporary file is made and
// renamed relative to the folder, and its name fits in the folder's name
// limit, so it can be made wherever the target can. Through symbolic links
// the file they end at is replaced. A new file gets the mode the umask
// gives; a replaced one keeps its permissions and, where allowed, its owner
// and special bits. Targets that are not regular files (devices, pipes),
// links to no file and folders that refuse a new file are written in place
// as before. Every failure names the path.
class OutFile {
public:
    explicit OutFile(const std::string& path) : path_(path) {
        try {
            open_target();
        } catch (...) {
            abandon();
            throw;
        }
    }
    ~OutFile() { abandon(); }
    void write_all(const std::uint8_t* bytes, std::size_t count) {
        while (count > 0) {
            const ssize_t n = ::write(fd_, bytes, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("failed to write file", path_);
            bytes += n, count -= static_cast<std::size_t>(n);
        }
    }
    void finish() {
        // A write by a user without the right to keep them clears the
        // special bits: they are set again.
        if ((mode_ & 07000) != 0 && fchmod(fd_, mode_) != 0) fail("failed to write file", path_);
        const int fd = fd_;
        fd_ = -1;
        const bool synced = temp_.empty() || fsync(fd) == 0;
        if (close(fd) != 0 || !synced) fail("failed to write file", path_);
        if (temp_.empty()) return;
        if (renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) fail("failed to write file", path_);
        temp_.clear();
        // The new name lasts only once the folder is flushed too (where it
        // may be read, and its file system flushes folders).
        if (readable_ && fsync(dir_) != 0 && errno != EINVAL) fail("failed to write file", path_);
    }

private:
    // Opens as fd_ the temporary file beside the target, or the target itself
    // where it is written in place.
    void open_target() {
        struct stat st{};
        const bool exists = stat(path_.c_str(), &st) == 0;
        const int absent = exists ? 0 : errno;
        struct stat link{};
        const bool dangling = !exists && lstat(path_.c_str(), &link) == 0;
        const bool in_place = exists ? !S_ISREG(st.st_mode) : absent != ENOENT || dangling || path_.empty();
        if (in_place) {
            open_in_place();
            return;
        }
        if (exists) {
            // It must open for writing, as it had to be truncated before.
            const int probe = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (probe < 0) fail("failed to open file for writing", path_);
            close(probe);
        }
        std::string folder;
        std::tie(folder, name_) = split_path(path_);
        dir_ = open_folder(AT_FDCWD, folder, readable_);
        if (dir_ < 0 || name_.empty()) {
            open_in_place();
            return;
        }
        if (exists && !follow_links(st)) fail("failed to open file for writing", path_);
        const std::string stem = temp_stem(name_, fpathconf(dir_, _PC_NAME_MAX));
        if (readable_) remove_stale_temps(dir_, stem);
        if (!open_temp(stem)) {
            if (errno == ENOSPC || errno == EDQUOT) fail("failed to write file", path_);
            open_in_place();
            return;
        }
        if (exists) keep_owner_and_mode(st);
    }
    // The replaced file's owner and group where the writer may give them
    // (only root another owner, and only a group of the writer's), and its
    // mode; set-user-ID only with the owner kept, set-group-ID only with
    // both kept, as a write in place by anyone else would clear them too.
    void keep_owner_and_mode(const struct stat& st) {
        if (fchown(fd_, st.st_uid, st.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // It stays the writer's.
        }
        struct stat now{};
        mode_ = st.st_mode & 07777;
        if (fstat(fd_, &now) != 0 || now.st_uid != st.st_uid) mode_ &= ~(S_ISUID | S_ISGID);
        if (now.st_gid != st.st_gid) mode_ &= ~S_ISGID;
        if (fchmod(fd_, mode_) != 0) fail("failed to write file", path_);
    }
    // Follows the symbolic links that name_ in dir_ may be, to the file they
    // end at (st: its status); false unless that is a regular file.
    bool follow_links(struct stat& st) {
        for (int hop = 0; hop < 40; ++hop) {
            if (fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode);
            std::vector<char> text(PATH_MAX);
            const ssize_t n = readlinkat(dir_, name_.c_str(), text.data(), text.size());
            if (n <= 0 || static_cast<std::size_t>(n) == text.size()) return false;
            std::string folder;
            std::tie(folder, name_) = split_path(std::string(text.data(), static_cast<std::size_t>(n)));
            const int next = open_folder(dir_, folder, readable_);
            if (next < 0) return false;
            close(dir_);
            dir_ = next;
        }
        return false;
    }
    void abandon() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (!temp_.empty()) unlinkat(dir_, temp_.c_str(), 0);
        temp_.clear();
        if (dir_ >= 0) close(dir_);
        dir_ = -1;
    }
    void open_in_place() {
        if (dir_ >= 0) close(dir_);
        dir_ = -1;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) fail("failed to open file for writing", path_);
    }
    // A new hidden file beside the target, named after it by stem; false
    // with errno set.
    bool open_temp(const std::string& stem) {
        static std::atomic<unsigned> serial{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string temp =
                "." + stem + "." + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp";
            fd_ = openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                temp_ = temp;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }

    std::string path_;
    int dir_ = -1;         // folder of the file replaced, links followed
    bool readable_ = false;  // dir_ may be listed and flushed
    std::string name_;     // the file's name there
    std::string temp_;     // the temporary file's name there, until renamed
    mode_t mode_ = 0;      // the replaced file's, as kept
    int fd_ = -1;
};

void write_file_bytes(const std::string& path, const std::uint8_t* bytes, std::size_t count) {
    OutFile f(path);
    f.write_all(bytes, count);
    f.finish();
}

// Writes the image plain or, for a .gz path, gzip-compressed.
void write_image(const std::string& path, const ImageBytes& img) {
    const std::function<void(std::size_t, std::size_t, std::uint8_t*)> fill =
        [&img](std::size_t offset, std::size_t length, std::uint8_t* dst) { img.fill(offset, length, dst); };
    const int threads = codec_threads();
    if (gz_path(path)) {
        detail::Scratch out(img.total / 2);
        brevio::detail::deflate_into(out.buf, nullptr, &fill, img.total, tz::Format::gzip, 6);
        write_file_bytes(path, out.buf.data, out.buf.size);
        return;
    }
    // Plain: batches of slabs filled in parallel, each batch written in one go.
    const std::size_t workers = tz::detail::resolve_threads(threads);
    const std::size_t batch = std::min(img.total, workers * 4 * kSlab);
    detail::Scratch buf(batch);
    OutFile f(path);
    for (std::size_t at = 0; at < img.total; at += batch) {
        const std::size_t n = std::min(batch, img.total - at);
        for_pieces(n, 4 * kSlab, threads, [&](std::size_t first, std::size_t len) {
            img.fill(at + first, len, buf.buf.data + first);
        });
        f.write_all(buf.buf.data, n);
    }
    f.finish();
}

}  // namespace

NiftiImage load_nifti_ras(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("failed to open file", path);
    FileCloser closer{fd};
    struct stat st{};
    // A directory opens but has no readable content.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) fail("failed to read file", path);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const int threads = codec_threads();
    std::uint8_t head[kDataStart] = {};
    const std::size_t head_bytes = std::min(size, kDataStart);
    if (!read_at(fd, head, head_bytes, 0)) fail("failed to read file", path);

    if (size >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
        detail::Scratch gz(size);
        if (!read_at(fd, gz.buf.data, size, 0)) fail("failed to read file", path);
        return read_gzip(gz.buf.data, size, path, threads);
    }
    const Header h = parse_header(head, size, path);
    if (!h.error.empty()) throw std::runtime_error(h.error);
    NiftiImage img = image_for(h);
    read_plain_voxels(fd, h, img, path, threads);
    scale(h, img.volume.data, threads);
    return img;
}

void save_nifti_labels(const std::string& path, const NiftiImage& reference,
                       const std::uint8_t* labels) {
    write_image(path, image_bytes(reference, 2, 1, labels));
}

void save_nifti_tpm(const std::string& path, const NiftiImage& reference, const float* maps,
                    long channels) {
    write_image(path, image_bytes(reference, 16, channels, maps));
}

}  // namespace velk
