// NIfTI reading and writing beyond the nibabel comparisons: .nii.gz files
// whose stream holds more than the header needs (only the header's bytes are
// kept, whatever the stream inflates to, and the rest is still checked), and
// writer arguments that do not add up.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nifti_io.h"
#include "pinned_child.h"
#include "tuvaro_zlib.h"

// The writers' fsync calls while a path is watched: "file INODE", or for a
// folder "folder INODE naming INODE", the inode the watched path names then.
std::vector<std::string> flushes;
std::string watched;

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st{}, named{};
    if (!watched.empty() && fstat(fd, &st) == 0) {
        const std::string flushed = std::to_string(st.st_ino);
        if (S_ISDIR(st.st_mode) && stat(watched.c_str(), &named) == 0)
            flushes.push_back("folder " + flushed + " naming " + std::to_string(named.st_ino));
        else
            flushes.push_back((S_ISDIR(st.st_mode) ? "folder " : "file ") + flushed);
    }
    return real(fd);
}

namespace {

namespace tz = tuvaro::zlib;

constexpr size_t kVoxels = 240;            // a 240 x 1 x 1 uint8 image
constexpr size_t kNeeded = 352 + kVoxels;  // 592 bytes: header and voxels

std::vector<std::uint8_t> header() {
    std::vector<std::uint8_t> h(352, 0);
    const std::int32_t size = 348;
    const std::int16_t dim[8] = {3, static_cast<std::int16_t>(kVoxels), 1, 1, 1, 1, 1, 1};
    const std::int16_t type = 2, bits = 8;
    const float one = 1.0f, offset = 352.0f;
    std::memcpy(h.data(), &size, 4);
    std::memcpy(h.data() + 40, dim, sizeof dim);
    std::memcpy(h.data() + 70, &type, 2);
    std::memcpy(h.data() + 72, &bits, 2);
    for (int k = 0; k < 3; ++k) std::memcpy(h.data() + 80 + 4 * k, &one, 4);
    std::memcpy(h.data() + 108, &offset, 4);
    std::memcpy(h.data() + 344, "n+1", 4);
    return h;
}

// The image followed by `noise` incompressible bytes and then `zeros` zero
// bytes, compressed in 4 MiB chunks without ever holding the whole content.
std::vector<std::uint8_t> gz_image(size_t noise, size_t zeros,
                                   const std::vector<std::uint8_t>& head = header()) {
    const std::function<void(size_t, size_t, std::uint8_t*)> fill =
        [&](size_t offset, size_t length, std::uint8_t* dst) {
            for (size_t i = 0; i < length; ++i) {
                const size_t at = offset + i;
                std::uint8_t v = 0;
                if (at < 352)
                    v = head[at];
                else if (at < kNeeded)
                    v = static_cast<std::uint8_t>(at - 352);
                else if (at < kNeeded + noise)
                    v = static_cast<std::uint8_t>((at * 0x9E3779B97F4A7C15ull) >> 56);
                dst[i] = v;
            }
        };
    tz::Buffer b{};
    const tz::Options options{6, 0, 0, tz::Engine::automatic};
    if (!tz::detail::compress_mt(nullptr, &fill, kNeeded + noise + zeros, b, options,
                                 tz::Format::gzip))
        throw std::runtime_error("compression failed");
    std::vector<std::uint8_t> gz(b.data, b.data + b.size);
    std::free(b.data);
    return gz;
}

// The image followed by `zeros` zero bytes as igzip -0 writes a file: one
// block (fixed codes: the bytes as literals, the zeros mostly as copies of
// 258 bytes).
std::vector<std::uint8_t> gz_one_block(size_t zeros) {
    std::vector<std::uint8_t> content = header();
    for (size_t v = 0; v < kVoxels; ++v) content.push_back(static_cast<std::uint8_t>(v));
    content.resize(kNeeded + zeros, 0);
    std::vector<std::uint8_t> g = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    size_t n = 0;
    auto put = [&](std::uint32_t v, int count, bool reversed) {
        for (int i = 0; i < count; ++i, ++n) {
            if (n % 8 == 0) g.push_back(0);
            const std::uint32_t bit = reversed ? v >> (count - 1 - i) : v >> i;
            g.back() = static_cast<std::uint8_t>(g.back() | ((bit & 1) << (n % 8)));
        }
    };
    put(3, 3, false);  // final, fixed codes
    size_t at = 0;
    while (at < content.size()) {
        const std::uint8_t v = content[at];
        if (at > kNeeded && content.size() - at >= 258) {
            put(0xC5, 8, true);  // length 258
            put(0, 5, true);     // distance 1
            at += 258;
            continue;
        }
        if (v < 144) put(0x30u + v, 8, true);
        else put(0x190u + v - 144, 9, true);
        ++at;
    }
    put(0, 7, true);  // end of block
    const std::uint32_t crc = tz::detail::crc32_range(content.data(), content.size());
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(content.size())})
        for (int k = 0; k < 4; ++k) g.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return g;
}

void spill(const std::string& path, const std::vector<std::uint8_t>& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads path; "" on success with the expected voxels, else the error text.
std::string load(const std::string& path) {
    try {
        const velk::NiftiImage img = velk::load_nifti_ras(path);
        if (img.volume.data.size() != kVoxels) return "wrong voxel count";
        for (size_t i = 0; i < kVoxels; ++i)
            if (img.volume.data[i] != static_cast<float>(i)) return "wrong voxels";
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Growth of the peak resident memory, in MiB, of a child process that runs f;
// -1 when f fails there.
long peak_growth_mib(const std::function<bool()>& f) {
    int status = 0;
    const std::string out = child_output(
        [&](int fd) {
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            long growth = -1;
            if (f()) {
                getrusage(RUSAGE_SELF, &after);
                growth = (after.ru_maxrss - before.ru_maxrss) / 1024;
            }
            return write(fd, &growth, sizeof growth) == sizeof growth ? 0 : 2;
        },
        status);
    long growth = -1;
    if (out.size() == sizeof growth) std::memcpy(&growth, out.data(), sizeof growth);
    return growth;
}

// Memory and work follow the stream, not the header's claims: content up
// to 64 MiB past the bytes the header declares is decoded and checked but
// only the first volume is kept, more is refused; a header claiming more
// than the stream holds is refused without the claimed volume ever being
// allocated.
TEST(NiftiIo, KeepsOnlyWhatTheHeaderNeeds) {
    const size_t past = size_t(64) << 20;
    const std::string path = "bounded.nii.gz";
    const auto refused = [&](size_t most) {
        return "NIfTI gzip content exceeds " + std::to_string(most) + " bytes: " + path;
    };
    std::vector<std::uint8_t> claim = header();
    const std::int16_t dims[3] = {1024, 512, 128};  // float32: 256 MiB
    const std::int16_t type = 16, bits = 32;
    std::memcpy(claim.data() + 42, dims, sizeof dims);
    std::memcpy(claim.data() + 70, &type, 2);
    std::memcpy(claim.data() + 72, &bits, 2);
    // A 6-D image of 512 x 600 volumes (70 MiB): its first volume is read.
    std::vector<std::uint8_t> volumes = header();
    const std::int16_t dim[4] = {6, 1, 512, 600};
    std::memcpy(volumes.data() + 40, &dim[0], 2);
    std::memcpy(volumes.data() + 48, &dim[1], 6);
    const size_t declared = 352 + kVoxels * 512 * 600;
    const size_t noise = size_t(5) << 20;
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> make;
        const char* threads;
        std::string want;  // "" reads
    };
    // Noise makes a stream long enough to be decoded in parallel pieces.
    const Case cases[] = {
        {"zeros up to the allowance", [&] { return gz_image(0, past); }, "8", ""},
        {"one zero more", [&] { return gz_image(0, past + 1); }, "8", refused(kNeeded + past)},
        {"noise then zeros", [&] { return gz_image(noise, past - noise); }, "8", ""},
        {"zeros far past", [&] { return gz_image(0, size_t(256) << 20); }, "1", refused(kNeeded + past)},
        {"noise then zeros far past", [&] { return gz_image(noise, size_t(256) << 20); }, "8",
         refused(kNeeded + past)},
        {"zeros in the header's block", [&] { return gz_one_block(size_t(48) << 20); }, "8", ""},
        {"zeros in the header's block far past", [&] { return gz_one_block(size_t(256) << 20); }, "8",
         refused(kNeeded + past)},
        {"all volumes and the allowance", [&] { return gz_image(noise, declared + past - kNeeded - noise, volumes); },
         "8", ""},
        {"all volumes, one zero more", [&] { return gz_image(0, declared + past - kNeeded + 1, volumes); }, "8",
         refused(declared + past)},
        {"a volume claimed but not there", [&] { return gz_image(0, size_t(16) << 20, claim); }, "8",
         "NIfTI file truncated: data extends past EOF"},
    };
    for (const Case& c : cases) {
        spill(path, c.make());
        setenv("BREVIO_THREADS", c.threads, 1);
        std::string got;
        const long growth = peak_growth_mib([&] { return load(path) == c.want; });
        if (growth < 0) got = load(path);
        unsetenv("BREVIO_THREADS");
        EXPECT_GE(growth, 0) << c.name << ": " << got;
        EXPECT_LT(growth, 64) << c.name;
    }
    std::remove(path.c_str());
}

// Changes to a stream that is longer than needed, past the needed bytes.
TEST(NiftiIo, StreamPastTheNeededBytesIsChecked) {
    const std::vector<std::uint8_t> base = gz_image(0, size_t(1) << 20);
    const std::vector<std::uint8_t> small = gz_image(0, 0);
    const std::string corrupt = "gzip decode failed (corrupt stream)";
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> make;
        std::string want;  // "" reads
    };
    const Case cases[] = {
        {"intact", [&] { return base; }, ""},
        {"crc", [&] { auto b = base; b[b.size() - 8] ^= 1; return b; }, corrupt},
        {"isize", [&] { auto b = base; b[b.size() - 4] ^= 1; return b; }, corrupt},
        {"cut", [&] { auto b = base; b.resize(b.size() - 12); return b; }, corrupt},
        {"second member", [&] { auto b = base; b.insert(b.end(), small.begin(), small.end()); return b; }, ""},
        {"bad second member",
         [&] {
             auto b = base;
             b.insert(b.end(), small.begin(), small.end());
             b[b.size() - 8] ^= 1;
             return b;
         },
         corrupt},
        {"bad magic", [&] {
             auto b = header();
             b[344] = 'x';
             b.resize(kNeeded + 4096, 0);
             return brevio::detail::deflate(b.data(), b.size(), tz::Format::gzip, 6);
         }, "not a NIfTI-1 image (bad magic): checked.nii.gz"},
        {"bad magic, bad crc", [&] {
             auto b = header();
             b[344] = 'x';
             b.resize(kNeeded + 4096, 0);
             b = brevio::detail::deflate(b.data(), b.size(), tz::Format::gzip, 6);
             b[b.size() - 8] ^= 1;
             return b;
         }, corrupt},
    };
    for (const Case& c : cases) {
        spill("checked.nii.gz", c.make());
        EXPECT_EQ(load("checked.nii.gz"), c.want) << c.name;
    }
    std::remove("checked.nii.gz");
}

// A 64 x 64 x 16 label image on an identity grid and labels that do not
// compress (65,888 bytes plain, more as gzip).
struct Labels {
    velk::NiftiImage ref;
    std::vector<std::uint8_t> labels;
    Labels() : labels(64 * 64 * 16) {
        ref.volume.nz = 16, ref.volume.ny = 64, ref.volume.nx = 64;
        ref.volume.data.assign(labels.size(), 0.0f);
        ref.affine = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        ref.dims = {64, 64, 16};
        std::uint64_t x = 88172645463325252ull;  // xorshift64
        for (std::uint8_t& v : labels) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            v = static_cast<std::uint8_t>(x >> 56);
        }
    }
    // "" when path reads back as these labels.
    std::string reads_back(const std::string& path) const {
        try {
            const velk::NiftiImage img = velk::load_nifti_ras(path);
            for (size_t i = 0; i < labels.size(); ++i)
                if (img.volume.data.size() != labels.size() || img.volume.data[i] != labels[i]) return "wrong voxels";
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

std::string save_labels(const std::string& path, const Labels& l) {
    try {
        velk::save_nifti_labels(path, l.ref, l.labels.data());
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// f's text from a forked child process, where it may limit its files, drop
// its privileges or mount a file system of its own.
std::string in_child(const std::function<std::string()>& f) {
    int status = 0;
    return child_output(
        [&](int fd) {
            const std::string text = f();
            return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 2;
        },
        status);
}

// Lets the files of this process grow to at most limit bytes: a write past
// it fails with EFBIG part-way, as on a full disk.
bool limit_files(rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit r{limit, limit};
    return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

std::string slurp_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The mode bits of path in octal.
std::string mode_of(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return "none";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// An empty folder of this name in the working directory.
std::string fresh_folder(const std::string& name) {
    std::filesystem::remove_all(name);
    std::filesystem::create_directory(name);
    return name;
}

// A relative file path of exactly length bytes below dir (about 100 bytes of
// file name in folders of 100-byte names), its folders made.
std::string deep_path(const std::string& dir, size_t length) {
    std::string p = dir;
    while (length - p.size() - 1 > 150) {
        p += "/" + std::string(100, 'd');
        std::filesystem::create_directory(p);
    }
    return p + "/" + std::string(length - p.size() - 5, 'f') + ".nii";
}

// Mounts, in a mount namespace of this process's own, a file system on
// folder with inodes for itself and one file only; false where that cannot
// be done.
bool mount_inodes_for_one_file(const std::string& folder) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("noinode", folder.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") == 0;
}

// A write that fails part-way or cannot begin (a file size limit or a file
// system without a free inode standing in for a full disk) names the path
// and leaves the folder as it was: the old file whole, no new file where
// there was none, no temporary file.
TEST(NiftiIo, FailedWriteKeepsTheOldFile) {
    const std::string dir = fresh_folder("failed_writes");
    const std::string no_inode = fresh_folder(dir + "/no_inode");
    const Labels l;
    const std::string old(20000, 'o');
    const auto size_limit = [] { return limit_files(30000); };
    struct Case {
        const char* name;
        std::string path;
        bool existing;
        std::function<bool()> fill_disk;  // in the child, before the old file is made
    };
    const Case cases[] = {
        {"over a file", dir + "/over.nii", true, size_limit},
        {"over a gzip file", dir + "/over.nii.gz", true, size_limit},
        {"a new file", dir + "/fresh.nii", false, size_limit},
        {"a new gzip file", dir + "/fresh.nii.gz", false, size_limit},
        {"over a file of a 255-byte name", dir + "/" + std::string(251, 'n') + ".nii", true, size_limit},
        {"over a file of a relative 4,089-byte path", deep_path(dir, 4089), true, size_limit},
        {"over a file of an absolute 4,089-byte path",
         deep_path(std::filesystem::absolute(dir).string(), 4089), true, size_limit},
        {"over a file where no inode is free", no_inode + "/over.nii", true,
         [&] { return mount_inodes_for_one_file(no_inode); }},
    };
    for (const Case& c : cases) {
        const std::string folder = c.path.substr(0, c.path.rfind('/'));
        const std::string got = in_child([&]() -> std::string {
            if (!c.fill_disk()) return "no full disk here";
            if (c.existing) spill(c.path, std::vector<std::uint8_t>(old.begin(), old.end()));
            const std::vector<std::string> before = entries(folder);
            std::string text = save_labels(c.path, l);
            text += entries(folder) == before ? "|folder as before" : "|folder changed";
            if (c.existing) text += slurp_text(c.path) == old ? "|old file whole" : "|old file changed";
            return text;
        });
        if (got == "no full disk here") {
            std::fprintf(stderr, "note: no mount namespace here; \"%s\" did not run\n", c.name);
            continue;
        }
        EXPECT_EQ(got, "failed to write file: " + c.path + "|folder as before" + (c.existing ? "|old file whole" : ""))
            << c.name;
    }
    std::filesystem::remove_all(dir);
}

// Ends a writer of l to path part-way, as a kill does (no destructor runs);
// the writer's process id, gone by then, or -1.
pid_t kill_writer(const std::string& path, const Labels& l) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (limit_files(30000)) {
            std::signal(SIGXFSZ, +[](int) { kill(getpid(), SIGKILL); });
            save_labels(path, l);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? pid : -1;
}

// Sets the times of path (not of a link's target) to 20 minutes ago.
void backdate(const std::string& path) {
    const timespec t{time(nullptr) - 1200, 0};
    const timespec times[2] = {t, t};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A killed writer leaves its temporary file; the next write of the same
// target into that folder removes it once its process is gone and it has
// stood untouched for ten minutes. Nothing else goes: not a younger one,
// nor those of other targets (long names share all but their ends), of live
// processes or of other users, nor links or folders of such names.
TEST(NiftiIo, WriteRemovesTheTemporaryFilesOfKilledWriters) {
    namespace fs = std::filesystem;
    const std::string dir = fresh_folder("stale_temps");
    const Labels l;
    const std::string scan = "scan.nii", one = std::string(240, 'b') + "_one.nii";
    const std::string two = std::string(240, 'b') + "_two.nii";
    pid_t gone = -1;
    // The one entry a killed writer of name adds.
    const auto leftover = [&](const std::string& name, bool old) -> std::string {
        const std::vector<std::string> before = entries(dir);
        gone = kill_writer(dir + "/" + name, l);
        std::vector<std::string> added;
        const std::vector<std::string> after = entries(dir);
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
        EXPECT_GT(gone, 0) << name;
        EXPECT_EQ(added.size(), 1u) << name;
        if (added.empty()) return "";
        if (old) backdate(dir + "/" + added[0]);
        return added[0];
    };
    const std::string scan_old = leftover(scan, true), scan_young = leftover(scan, false);
    const std::string one_old = leftover(one, true), two_old = leftover(two, true);
    // Entries of scan.nii's pattern that stay.
    const std::string of_gone = "." + scan + "." + std::to_string(gone) + ".";
    const std::string others = of_gone + "1.tmp", link = of_gone + "2.tmp", folder = of_gone + "3.tmp";
    const std::string live = "." + scan + "." + std::to_string(getpid()) + ".999999.tmp";
    spill(dir + "/victim.nii", {1});
    fs::create_symlink("victim.nii", dir + "/" + link);
    fs::create_directory(dir + "/" + folder);
    spill(dir + "/" + live, {1});
    for (const std::string& name : {link, folder, live}) backdate(dir + "/" + name);
    if (geteuid() == 0) {  // only root can give nobody a file
        spill(dir + "/" + others, {1});
        ASSERT_EQ(chown((dir + "/" + others).c_str(), 65534, 65534), 0);
        backdate(dir + "/" + others);
    }

    std::vector<std::string> want = entries(dir);
    const auto written = [&](const std::string& name, const std::string& removed) {
        EXPECT_EQ(save_labels(dir + "/" + name, l), "") << name;
        want.erase(std::remove(want.begin(), want.end(), removed), want.end());
        want.push_back(name);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(entries(dir), want) << name;
    };
    written(scan, scan_old);
    written(one, one_old);
    EXPECT_NE(std::find(want.begin(), want.end(), two_old), want.end());
    EXPECT_NE(std::find(want.begin(), want.end(), scan_young), want.end());
    fs::remove_all(dir);
}

// A write that succeeds keeps what the user sees of the target: an old
// file's mode, the umask's for a new one; through a symbolic link
// the link's target is replaced and the link stays.
TEST(NiftiIo, WriteKeepsModeAndLinks) {
    namespace fs = std::filesystem;
    const std::string dir = fresh_folder("kept_writes");
    const Labels l;
    const mode_t umask_was = umask(027);
    struct Case {
        const char* name;
        std::function<void()> before;
        std::string written;  // the path written
        std::function<void()> after;
    };
    // A file of mode m replaced: the writer (root) keeps its owner and group,
    // so every bit stays.
    const auto over = [&](const std::string& name, const std::string& m) {
        const std::string p = dir + "/" + name;
        return Case{"over a file of its own mode", [=] {
                        spill(p, {1, 2, 3});
                        chmod(p.c_str(), static_cast<mode_t>(std::stoi(m, nullptr, 8)));
                    }, p, [=] { EXPECT_EQ(mode_of(p), m) << name; }};
    };
    const Case cases[] = {
        over("old.nii", "0604"),
        over("setuid.nii", "4755"),
        over("setgid.nii", "2750"),
        over("sticky.nii", "1644"),
        {"a new file under umask 027", [] {}, dir + "/new.nii.gz",
         [&] { EXPECT_EQ(mode_of(dir + "/new.nii.gz"), "0640"); }},
        {"through a link", [&] {
             spill(dir + "/target.nii", {1, 2, 3});
             fs::create_symlink("target.nii", dir + "/link.nii");
         }, dir + "/link.nii", [&] {
             EXPECT_TRUE(fs::is_symlink(dir + "/link.nii"));
             EXPECT_EQ(l.reads_back(dir + "/target.nii"), "");
         }},
        {"through links across folders", [&] {
             fs::create_directory(dir + "/sub");
             spill(dir + "/real.nii", {1, 2, 3});
             fs::create_symlink("../real.nii", dir + "/sub/hop.nii");
             fs::create_symlink("sub/hop.nii", dir + "/chain.nii");
         }, dir + "/chain.nii", [&] {
             EXPECT_TRUE(fs::is_symlink(dir + "/chain.nii") && fs::is_symlink(dir + "/sub/hop.nii"));
             EXPECT_EQ(l.reads_back(dir + "/real.nii"), "");
             EXPECT_EQ(entries(dir + "/sub"), std::vector<std::string>{"hop.nii"});
         }},
        {"through a dangling link", [&] { fs::create_symlink("absent.nii.gz", dir + "/dangling.nii.gz"); },
         dir + "/dangling.nii.gz", [&] {
             EXPECT_TRUE(fs::is_symlink(dir + "/dangling.nii.gz"));
             EXPECT_EQ(l.reads_back(dir + "/absent.nii.gz"), "");
         }},
    };
    for (const Case& c : cases) {
        c.before();
        EXPECT_EQ(save_labels(c.written, l), "") << c.name;
        EXPECT_EQ(l.reads_back(c.written), "") << c.name;
        c.after();
    }
    umask(umask_was);
    // No temporary file is left.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"absent.nii.gz", "chain.nii", "dangling.nii.gz", "link.nii",
                                                      "new.nii.gz", "old.nii", "real.nii", "setgid.nii", "setuid.nii",
                                                      "sticky.nii", "sub", "target.nii"}));
    fs::remove_all(dir);
}

// Writes from an unprivileged user (nobody; root passes every permission
// check): a file it may not write is refused and stays as it was, though its
// folder lets it make files; a file it replaces keeps set-user-ID and
// set-group-ID only where it keeps its owner, and set-group-ID only where it
// keeps its group as well.
TEST(NiftiIo, WritesOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can write as another user";
    const std::string dir = fresh_folder("user_writes");
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const Labels l;
    const uid_t nobody = 65534, root = 0;
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        const char* mode;
        bool refused;
        const char* mode_after;
        uid_t owner_after;
    };
    const Case cases[] = {
        {"its own 0444 file", nobody, nobody, "0444", true, "0444", nobody},
        {"root's 0644 file", root, root, "0644", true, "0644", root},
        {"its own 6755 file", nobody, nobody, "6755", false, "6755", nobody},
        {"its own 6755 file of root's group", nobody, root, "6755", false, "4755", nobody},
        {"root's 4777 file", root, root, "4777", false, "0777", nobody},
        {"root's 2777 file of its group", root, nobody, "2777", false, "0777", nobody},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name + ".nii";
        spill(path, {1, 2, 3});
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(std::stoi(c.mode, nullptr, 8))), 0);
        const std::string got = in_child([&]() -> std::string {
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) return "still root";
            return save_labels(path, l);
        });
        EXPECT_EQ(got, c.refused ? "failed to open file for writing: " + path : "") << c.name;
        EXPECT_EQ(c.refused ? slurp_text(path) : l.reads_back(path), c.refused ? "\x01\x02\x03" : "") << c.name;
        EXPECT_EQ(mode_of(path), c.mode_after) << c.name;
        struct stat st{};
        EXPECT_TRUE(stat(path.c_str(), &st) == 0 && st.st_uid == c.owner_after) << c.name;
    }
    EXPECT_EQ(entries(dir).size(), std::size(cases));
    std::filesystem::remove_all(dir);
}

// A write flushes the new file, renames it over the target and then flushes
// the folder, so that the new name too survives a power loss: the folder's
// flush (that of the file the links end at) sees the new file at the path.
TEST(NiftiIo, WriteFlushesTheFileThenItsFolder) {
    namespace fs = std::filesystem;
    const std::string dir = fresh_folder("flushed_writes");
    fs::create_directory(dir + "/sub");
    spill(dir + "/old.nii", {1, 2, 3});
    spill(dir + "/sub/real.nii.gz", {1, 2, 3});
    fs::create_symlink("sub/real.nii.gz", dir + "/link.nii.gz");
    const Labels l;
    const std::string cases[][2] = {
        {"new.nii", dir}, {"new.nii.gz", dir}, {"old.nii", dir}, {"link.nii.gz", dir + "/sub"}};
    for (const auto& [name, folder] : cases) {
        const std::string path = dir + "/" + name;
        flushes.clear();
        watched = path;
        EXPECT_EQ(save_labels(path, l), "") << name;
        watched.clear();
        struct stat file{}, parent{};
        stat(path.c_str(), &file);
        stat(folder.c_str(), &parent);
        const std::string ino = std::to_string(file.st_ino);
        EXPECT_EQ(flushes, (std::vector<std::string>{"file " + ino,
                                                     "folder " + std::to_string(parent.st_ino) + " naming " + ino}))
            << name;
    }
    fs::remove_all(dir);
}

TEST(NiftiIo, WritersRefuseArgumentsThatDoNotAddUp) {
    velk::NiftiImage ref;
    ref.volume.nz = 4, ref.volume.ny = 5, ref.volume.nx = 6;
    ref.volume.data.assign(120, 0.0f);
    ref.affine = {0, -2, 0, 10, 1.5f, 0, 0, -3, 0, 0, 1, 4, 0, 0, 0, 1};
    ref.perm = {1, 0, 2};
    ref.flip = {-1, 1, 1};
    ref.dims = {5, 6, 4};
    velk::NiftiImage small = ref;
    small.volume.nz = small.volume.ny = small.volume.nx = 2;
    const std::vector<std::uint8_t> labels(120, 1);
    const std::vector<float> maps(3 * 120, 0.5f);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string want;
    };
    const Case cases[] = {
        {"labels, volume not the dims", [&] { velk::save_nifti_labels("w.nii", small, labels.data()); },
         "NIfTI reference volume 2x2x2 does not match its dims 5x6x4"},
        {"maps, volume not the dims", [&] { velk::save_nifti_tpm("w.nii.gz", small, maps.data(), 1); },
         "NIfTI reference volume 2x2x2 does not match its dims 5x6x4"},
        {"no channels", [&] { velk::save_nifti_tpm("w.nii", ref, maps.data(), 0); },
         "NIfTI channel count out of range: 0"},
        {"too many channels", [&] { velk::save_nifti_tpm("w.nii", ref, maps.data(), 32768); },
         "NIfTI channel count out of range: 32768"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            c.call();
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    std::remove("w.nii");
    std::remove("w.nii.gz");
}

}  // namespace
