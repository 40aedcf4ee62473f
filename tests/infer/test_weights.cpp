// Model store against a real HTTP server on 127.0.0.1 and the real curl.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_capture.h"
#include "engine_mnn.h"
#include "weights.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string payload(const std::string& seed, size_t n) {
    std::string s(n, '\0');
    unsigned x = 7;
    for (char c : seed) x = x * 31 + static_cast<unsigned char>(c);
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// gzip of bytes written by the gzip program, as two members.
void write_gzip(const fs::path& p, const std::string& bytes) {
    const size_t half = bytes.size() / 2;
    write_file(p.string() + ".a", bytes.substr(0, half));
    write_file(p.string() + ".b", bytes.substr(half));
    const std::string a = p.string() + ".a", b = p.string() + ".b";
    const std::string cmd = "gzip -cn '" + a + "' > '" + p.string() + "' && gzip -cn '" + b + "' >> '" +
                            p.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::remove(a);
    fs::remove(b);
}

void set_env(const char* name, const std::string* value) {
    if (value != nullptr)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Sets (nullptr: unsets) an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old != nullptr) old_ = std::make_unique<std::string>(old);
        const std::string v = value ? value : "";
        set_env(name, value ? &v : nullptr);
    }
    ~ScopedEnv() { set_env(name_, old_.get()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::unique_ptr<std::string> old_;
};

// The message head of a model that was not fetched.
std::string not_fetched(const std::string& name, const std::string& dir) {
    return "could not find or fetch model: " + name + "\n  looked in: " + dir + "\n";
}

// This process's address space in bytes (VmSize).
rlim_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    rlim_t kib = 0;
    while (status >> key)
        if (key == "VmSize:" && status >> kib) break;
    return kib << 10;
}

// The id of a process that has ended.
std::string gone_pid() {
    const pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return std::to_string(p);
}

// Ends a server that start_server started (pid > 0).
void stop_server(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

const std::string kPartText = "\nensure `curl` is on PATH, or pre-place the file at the cache path.";

// Runs body in a forked child; returns what body returned, with the child's
// exit status in status (body may end the child itself with _exit) and its
// process id in pid when given.
std::string in_child(const std::function<std::string()>& body, int& status, pid_t* pid = nullptr) {
    int fd[2];
    if (pipe(fd) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(fd[0]);
        const std::string out = body();
        const ssize_t n = write(fd[1], out.data(), out.size());
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fd[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fd[0]);
    status = -1;
    if (child > 0) waitpid(child, &status, 0);
    if (pid != nullptr) *pid = child;
    return got;
}

class ModelStore : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = fs::current_path() / ("weights-scratch-" + std::to_string(getpid()));
        fs::remove_all(root_);
        const fs::path srv = root_ / "srv";
        fs::create_directories(srv);
        write_gzip(srv / "fold_0_fp32.mnn.gz", payload("fold0", 300000));
        write_file(srv / "plain_only.mnn", payload("plain", 5000));
        write_file(srv / "errpage.mnn.gz", "<html><body>404 not here</body></html>\n");
        write_file(srv / "errpage.mnn", payload("errpage", 4000));
        write_file(srv / "empty.mnn.gz", "");
        write_file(srv / "empty.mnn", payload("empty", 100));
        write_file(srv / "it's a model.mnn", payload("quote", 3000));
        write_file(srv / "a&b=1#c[1-2]{x,y}?.mnn", payload("glob", 2000));
        write_file(srv / "cut_model.mnn.gz", payload("cut gz", 200000));
        write_file(srv / "cut_model.mnn", payload("cut", 200000));
        write_file(srv / "stall_model.mnn.gz", payload("stall", 200000));
        write_file(srv / "stall_slow.mnn.gz", payload("stall", 100));
        write_file(srv / "stall_slow.mnn", payload("stall", 100));
        write_file(srv / "drip.mnn", payload("drip", 40 * 1024));
        // Refused by the store: too large once unpacked or downloaded, or not a model.
        write_gzip(srv / "bomb.mnn.gz", std::string(4 * kMaxModel, '\0'));
        write_file(srv / "big.mnn", payload("big", kMaxModel + 1));
        // Sent without a length: the store stops writing it at the limit.
        write_file(srv / "big_nolen.mnn", payload("big", 8 * kMaxModel));
        write_file(srv / "html.mnn", "<html><body>Please log in</body></html>\n");
        const char* src = std::getenv("CORVALE_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "CORVALE_SOURCE_DIR is not set";
        model_ = read_file(fs::path(src) / "tests/data/mnn/ref-small.mnn");
        ASSERT_GT(model_.size(), 1000u);
        write_gzip(srv / "ref.mnn.gz", model_);
        write_file(srv / "half.mnn", model_.substr(0, model_.size() / 2));
        write_gzip(srv / "half.mnn.gz", model_.substr(0, model_.size() / 2));

        log_ = root_ / "requests.log";
        int port = 0;
        server_ = start_server(log_, {}, port);
        ASSERT_GT(port, 0) << "test server did not start";
        base_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    }

    // Starts weights_server.py on the served folder with more arguments;
    // returns its process id and sets port (0 when it did not start).
    static pid_t start_server(const fs::path& log, const std::vector<std::string>& more, int& port) {
        const std::string script = std::string(std::getenv("CORVALE_SOURCE_DIR")) + "/tests/infer/weights_server.py";
        const std::string srv = (root_ / "srv").string();
        std::vector<const char*> argv = {"python3", script.c_str(), srv.c_str(), log.c_str()};
        for (const std::string& a : more) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        port = 0;
        int fd[2];
        if (pipe(fd) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fd[1], 1);
            close(fd[0]);
            execvp("python3", const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(fd[1]);
        FILE* out = fdopen(fd[0], "r");
        if (std::fscanf(out, "%d", &port) != 1) port = 0;
        std::fclose(out);
        return pid;
    }

    // Starts the server over TLS with a certificate for 127.0.0.1 made in
    // the build tree; sets cert to its file and port as start_server does.
    static pid_t start_tls_server(std::string& cert, int& port) {
        const fs::path tls = root_ / "tls";
        fs::create_directories(tls);
        const std::string make_cert = "cd '" + tls.string() +
                                      "' && HOME=. openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                      "-nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                                      "-addext subjectAltName=IP:127.0.0.1 2>/dev/null";
        port = 0;
        if (std::system(make_cert.c_str()) != 0) return -1;
        cert = (tls / "cert.pem").string();
        return start_server(tls / "requests.log", {cert, (tls / "key.pem").string()}, port);
    }

    static void TearDownTestSuite() {
        stop_server(server_);
        fs::remove_all(root_);
    }

    void SetUp() override {
        static int n = 0;
        cache_ = root_ / ("cache" + std::to_string(++n));
        setenv("CORVALE_CACHE_DIR", cache_.c_str(), 1);
        setenv("CORVALE_WEIGHTS_BASE_URL", base_.c_str(), 1);
        console_ = std::make_unique<ConsoleCapture>();
    }

    void TearDown() override {
        console_.reset();
        unsetenv("CORVALE_CACHE_DIR");
        unsetenv("CORVALE_WEIGHTS_BASE_URL");
    }

    static std::string requests() { return read_file(log_); }

    // Files of the variant directory, sorted.
    std::vector<std::string> cache_files() const {
        std::vector<std::string> names;
        const fs::path dir = cache_ / "mnn_n3d";
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The test build's limit on a model file.
    static constexpr size_t kMaxModel = CORVALE_STORE_MAX_MODEL_BYTES;
    static fs::path root_;
    static fs::path log_;
    static std::string model_;
    static std::string base_;
    static pid_t server_;
    fs::path cache_;
    std::unique_ptr<ConsoleCapture> console_;
    std::vector<std::string>& g_lines = ConsoleCapture::lines();
};

fs::path ModelStore::root_;
fs::path ModelStore::log_;
std::string ModelStore::model_;
std::string ModelStore::base_;
pid_t ModelStore::server_ = -1;

TEST_F(ModelStore, GzipDownloadIsUnpackedWithTheCodec) {
    const std::string got = velk::resolve_model_path("some/dir/fold_0_fp32.mnn", false, velk::WeightVariant::mnn_n3d);
    const fs::path want = cache_ / "mnn_n3d" / "fold_0_fp32.mnn";
    EXPECT_EQ(got, want.string());
    EXPECT_EQ(read_file(want), payload("fold0", 300000));
    EXPECT_EQ(cache_files(), std::vector<std::string>{"fold_0_fp32.mnn"});
    const std::string gz_size = std::to_string(fs::file_size(root_ / "srv" / "fold_0_fp32.mnn.gz"));
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "[weights]  fetching " + base_ + "fold_0_fp32.mnn.gz\n",
                           "[weights]  decompressed fold_0_fp32.mnn (" + gz_size + " -> 300000 bytes)\n"}));

    // Second call: a cached hit, no request.
    const std::string before = requests();
    g_lines.clear();
    EXPECT_EQ(velk::resolve_model_path("fold_0_fp32.mnn", false, velk::WeightVariant::mnn_n3d), want.string());
    EXPECT_EQ(g_lines, std::vector<std::string>{"[weights]  cached: " + want.string() + "\n"});
    EXPECT_EQ(requests(), before);
}

// The plain file after a failed .gz attempt; names with shell and URL
// characters reach curl as they are and are percent-encoded in the address.
TEST_F(ModelStore, FallsBackToThePlainFile) {
    const std::string decode_failed = "[weights]  gzip decode failed: gzip decode failed (corrupt stream)\n";
    struct Case {
        std::string name, encoded;
        std::string failure;   // log line after the .gz attempt, "" when curl failed
    };
    const std::vector<Case> cases = {
        {"plain_only.mnn", "plain_only.mnn", ""},
        {"errpage.mnn", "errpage.mnn", decode_failed},
        {"empty.mnn", "empty.mnn", decode_failed},
        {"it's a model.mnn", "it%27s%20a%20model.mnn", ""},
        {"a&b=1#c[1-2]{x,y}?.mnn", "a%26b%3D1%23c%5B1-2%5D%7Bx%2Cy%7D%3F.mnn", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g_lines.clear();
        const fs::path want = cache_ / "mnn_n3d" / k.name;
        EXPECT_EQ(velk::resolve_model_path(k.name, false, velk::WeightVariant::mnn_n3d), want.string());
        EXPECT_EQ(read_file(want), read_file(root_ / "srv" / k.name));
        std::vector<std::string> lines = {"[weights]  fetching " + base_ + k.encoded + ".gz\n"};
        if (!k.failure.empty()) lines.push_back(k.failure);
        lines.push_back("[weights]  fetching " + base_ + k.encoded + " -> " + want.string() + "\n");
        EXPECT_EQ(g_lines, lines);
        EXPECT_NE(requests().find("/" + k.encoded + "\n"), std::string::npos);
    }
    EXPECT_EQ(cache_files().size(), cases.size());
}

TEST_F(ModelStore, MissingEverywhereNamesTheAddressesAndTheCause) {
    try {
        velk::resolve_model_path("x/absent.mnn", false, velk::WeightVariant::mnn_n3d);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const fs::path dir = cache_ / "mnn_n3d";
        EXPECT_EQ(std::string(e.what()), "could not find or fetch model: x/absent.mnn\n  looked in: " + dir.string() +
                                             "\n  tried URL: " + base_ + "absent.mnn.gz\n  also tried: " + base_ +
                                             "absent.mnn\ncurl failed: HTTP status 404\nensure `curl` is on PATH, or "
                                             "pre-place the file at the cache path.");
    }
    EXPECT_TRUE(cache_files().empty());
    EXPECT_THROW(velk::resolve_model_path("", false, velk::WeightVariant::mnn_n3d), std::runtime_error);
}

TEST_F(ModelStore, CutOffDownloadLeavesNoFile) {
    EXPECT_THROW(velk::resolve_model_path("cut_model.mnn", false, velk::WeightVariant::mnn_n3d), std::runtime_error);
    EXPECT_TRUE(cache_files().empty());
}

// Downloads that stall, drip, are too large (also for the memory the caller
// has room for) or are not a model end in the store's error, which names why
// each attempt failed, and leave nothing in the cache; a real model is
// accepted, also when it takes all the room there is.
TEST_F(ModelStore, RefusedDownloadsLeaveNothingInTheCache) {
    const std::string limit = std::to_string(kMaxModel);
    struct Case {
        std::string name;
        std::vector<std::string> after_gz, after_plain;  // log lines after each "fetching" line
        std::string causes;            // the error's lines between the addresses and the hint
        uintmax_t room = UINTMAX_MAX;  // memory for unpacking
    };
    // Room for the gzip file, the decoder's 16 MiB of slack past its limit and
    // the model but one byte.
    const uintmax_t room = fs::file_size(root_ / "srv" / "ref.mnn.gz") + (16 << 20) + model_.size() - 1;
    const std::string no_room = "gzip content exceeds the " + std::to_string(model_.size() - 1) +
                                " bytes of memory left to unpack it";
    const std::string url = base_ + "@", gz_url = url + ".gz";
    const std::string absent = "gzip file: curl failed: HTTP status 404\nplain file: ";
    const std::string more = "more than " + limit + " bytes", slow = "less than 65536 bytes/s on average";
    const std::vector<Case> cases = {
        {"bomb.mnn", {"gzip decode failed: gzip content exceeds " + limit + " bytes"}, {},
         "gzip file: gzip content exceeds " + limit + " bytes\nplain file: curl failed: HTTP status 404"},
        {"big.mnn", {}, {}, absent + "curl failed: " + more},
        {"big_nolen.mnn", {}, {"refused " + url + ": " + more}, absent + more},
        {"stall_slow.mnn", {}, {},
         "curl failed: timed out (no connection within 2 s, or less than 1024 bytes/s for 2 s)"},
        {"drip.mnn", {}, {"abandoned " + url + ": " + slow}, absent + slow},
        {"html.mnn", {}, {"not a model file: " + url}, absent + "not a model file"},
        {"half.mnn", {"gzip decode failed: not a model file"}, {"not a model file: " + url}, "not a model file"},
        {"ref.mnn", {"gzip decode failed: " + no_room}, {},
         "gzip file: " + no_room + "\nplain file: curl failed: HTTP status 404", room},
    };
    auto named = [](std::string line, const std::string& name) {
        const size_t at = line.find('@');
        if (at != std::string::npos) line.replace(at, 1, name);
        return "[weights]  " + line + "\n";
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g_lines.clear();
        try {
            velk::resolve_model_path(k.name, false, velk::WeightVariant::mnn_n3d, velk::model_file_readable, k.room);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), not_fetched(k.name, (cache_ / "mnn_n3d").string()) + "  tried URL: " +
                                                 base_ + k.name + ".gz\n  also tried: " + base_ + k.name + "\n" +
                                                 k.causes + kPartText);
        }
        std::vector<std::string> lines = {named("fetching " + gz_url, k.name)};
        for (const std::string& l : k.after_gz) lines.push_back(named(l, k.name));
        lines.push_back(named("fetching " + url + " -> " + (cache_ / "mnn_n3d" / k.name).string(), k.name));
        for (const std::string& l : k.after_plain) lines.push_back(named(l, k.name));
        EXPECT_EQ(g_lines, lines);
        EXPECT_TRUE(cache_files().empty());
    }
    const std::string got = velk::resolve_model_path("ref.mnn", false, velk::WeightVariant::mnn_n3d,
                                                     velk::model_file_readable, room + 1);
    EXPECT_EQ(read_file(got), model_);
    EXPECT_EQ(cache_files(), std::vector<std::string>{"ref.mnn"});
}

// A cached file that the reader refuses (left by an older version, cut short
// by a full disk, a named pipe) is removed and fetched again; a model the user
// names by an existing path is used as it is.
TEST_F(ModelStore, CachedFilesTheReaderRefusesAreFetchedAgain) {
    struct Case {
        std::string name, cached;
        bool fetched;  // the download gives a model
        bool pipe = false;  // a named pipe instead of the cached bytes
    };
    const std::vector<Case> cases = {
        {"ref.mnn", "<html>old error page</html>", true},
        {"ref.mnn", "", true},
        {"ref.mnn", "", true, true},
        {"half.mnn", model_.substr(0, model_.size() / 3), false},
        {"absent.mnn", "garbage", false},
        {"ref.mnn", model_, true},
    };
    const fs::path dir = cache_ / "mnn_n3d";
    fs::create_directories(dir);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name + (k.pipe ? " cached as a pipe" : " cached with " + std::to_string(k.cached.size()) + " bytes"));
        const fs::path target = dir / k.name;
        if (k.pipe)
            ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        else
            write_file(target, k.cached);
        const bool good = !k.pipe && k.cached == model_;
        g_lines.clear();
        try {
            EXPECT_EQ(velk::resolve_model_path(k.name, false, velk::WeightVariant::mnn_n3d, velk::model_file_readable),
                      target.string());
            EXPECT_TRUE(k.fetched);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(k.fetched) << e.what();
            const std::string head = "could not find or fetch model: " + k.name + "\n";
            EXPECT_EQ(std::string(e.what()).substr(0, head.size()), head);
        }
        ASSERT_FALSE(g_lines.empty());
        EXPECT_EQ(g_lines.front(), good ? "[weights]  cached: " + target.string() + "\n"
                                        : "[weights]  removed " + target.string() + ": not a model file\n");
        EXPECT_EQ(g_lines.size() > 1, !good);
        if (k.fetched)
            EXPECT_TRUE(read_file(target) == model_);
        else
            EXPECT_FALSE(fs::exists(target));
        fs::remove(target);
    }

    // An existing path is the user's: never checked, never removed.
    const fs::path own = root_ / "own.mnn";
    write_file(own, "not a model");
    g_lines.clear();
    EXPECT_EQ(velk::resolve_model_path(own.string(), false, velk::WeightVariant::mnn_n3d, velk::model_file_readable),
              own.string());
    EXPECT_EQ(read_file(own), "not a model");
    EXPECT_TRUE(g_lines.empty());
}

// A process killed while curl is receiving leaves nothing a later call would
// take for a cached model.
TEST_F(ModelStore, KilledDownloadLeavesNoFile) {
    const fs::path dir = cache_ / "mnn_n3d";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        try {
            velk::resolve_model_path("stall_model.mnn", false, velk::WeightVariant::mnn_n3d);
        } catch (...) {
        }
        _exit(0);
    }
    setpgid(child, child);
    bool receiving = false;
    for (int i = 0; i < 400 && !receiving; ++i) {
        usleep(25000);
        std::error_code ec;
        if (fs::exists(dir, ec))
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (fs::file_size(e.path(), ec) > 0) receiving = true;
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(receiving) << "the download never started";
    EXPECT_FALSE(fs::exists(dir / "stall_model.mnn"));
    EXPECT_FALSE(fs::exists(dir / "stall_model.mnn.gz"));

    // Its part file goes with a later call once it has stood for a while.
    const fs::path part = dir / ("stall_model.mnn.gz." + std::to_string(child) + ".part");
    ASSERT_TRUE(fs::exists(part));
    fs::last_write_time(part, fs::file_time_type::clock::now() - std::chrono::hours(1));
    write_file(dir / "stall_model.mnn", "cached");
    EXPECT_EQ(velk::resolve_model_path("stall_model.mnn", false, velk::WeightVariant::mnn_n3d),
              (dir / "stall_model.mnn").string());
    EXPECT_EQ(cache_files(), std::vector<std::string>{"stall_model.mnn"});
}

// Part files of the model that a process now gone left behind are removed once
// they have stood untouched for a while: a live download writes to its part
// file all the time, and one of another host sharing the cache may carry any
// process id. Those of live processes, of other models and other names stay.
// An entry at this process's own part name is replaced, never followed.
TEST_F(ModelStore, PartFilesOfGoneProcessesAreRemoved) {
    const fs::path dir = cache_ / "mnn_n3d";
    fs::create_directories(dir);
    const std::string dead = gone_pid(), dead2 = gone_pid(), live = std::to_string(server_);
    struct Case {
        std::string file;
        bool old, removed;
    };
    const std::vector<Case> cases = {
        {"ref.mnn.gz." + dead + ".part", true, true},
        {"ref.mnn." + dead + ".part", true, true},
        {"ref.mnn.gz." + dead2 + ".part", false, false},
        {"ref.mnn.gz." + live + ".part", true, false},
        {"ref.mnn.gz.x" + dead + ".part", true, false},
        {"ref.mnn.gz." + dead + ".partial", true, false},
        {"ref.mnn.bak." + dead + ".part", true, false},
        {"other.mnn.gz." + dead + ".part", true, false},
    };
    auto plant = [&](const Case& k) {
        write_file(dir / k.file, "stale");
        if (k.old) fs::last_write_time(dir / k.file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    for (const Case& k : cases) plant(k);
    const fs::path victim = root_ / "victim", own = dir / ("ref.mnn.gz." + std::to_string(getpid()) + ".part");
    write_file(victim, "keep me");
    fs::create_symlink(victim, own);

    EXPECT_EQ(read_file(velk::resolve_model_path("ref.mnn", false, velk::WeightVariant::mnn_n3d,
                                                 velk::model_file_readable)),
              model_);
    for (const Case& k : cases) EXPECT_EQ(fs::exists(dir / k.file), !k.removed) << k.file;
    EXPECT_TRUE(read_file(victim) == "keep me") << "the download went through the link";
    EXPECT_FALSE(fs::exists(fs::symlink_status(own)));

    // A call that finds the model cached removes them too.
    plant(cases[0]);
    EXPECT_EQ(velk::resolve_model_path("ref.mnn", false, velk::WeightVariant::mnn_n3d, velk::model_file_readable),
              (dir / "ref.mnn").string());
    EXPECT_FALSE(fs::exists(dir / cases[0].file));
}

// curl runs without the user's configuration file: with remote-name-all it
// would save into the working folder, with include it would add the headers.
TEST_F(ModelStore, CurlIgnoresTheUsersConfiguration) {
    const fs::path home = root_ / "curlrc-home", work = root_ / "curlrc-cwd";
    fs::create_directories(home);
    fs::create_directories(work);
    write_file(home / ".curlrc", "remote-name-all\ninclude\n");
    const fs::path here = fs::current_path();
    {
        ScopedEnv h("HOME", home.c_str()), x("XDG_CONFIG_HOME", home.c_str());
        fs::current_path(work);
        try {
            EXPECT_EQ(read_file(velk::resolve_model_path("ref.mnn", false, velk::WeightVariant::mnn_n3d,
                                                         velk::model_file_readable)),
                      model_);
            EXPECT_EQ(read_file(velk::resolve_model_path("plain_only.mnn", false, velk::WeightVariant::mnn_n3d)),
                      read_file(root_ / "srv" / "plain_only.mnn"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        fs::current_path(here);
    }
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ(cache_files(), (std::vector<std::string>{"plain_only.mnn", "ref.mnn"}));
}

// curl may use http and https only, and https only when the base address is
// https, for the first request and for every redirect. The TLS server's
// certificate is made here and given to curl through its own variable: curl
// checks the server as it always does.
TEST_F(ModelStore, AnHttpsBaseStaysHttps) {
    int port = 0;
    std::string cert;
    const pid_t server = start_tls_server(cert, port);
    ASSERT_GT(port, 0) << "TLS test server did not start";
    const std::string https = "https://127.0.0.1:" + std::to_string(port) + "/";
    ScopedEnv ca("CURL_CA_BUNDLE", cert.c_str());
    const std::string not_https = "curl refused a URL that is not https (the base address is https, so must be its "
                                  "redirects)";
    const std::string not_http = "curl refused a URL that is not http or https";
    struct Case {
        std::string name, base;
        std::string to;       // where NAME.gz and NAME redirect to, "" for no redirect
        std::string refusal;  // "" when the model is fetched
    };
    const std::vector<Case> cases = {
        {"ref.mnn", https, "", ""},
        {"hop.mnn", https, https, ""},
        {"moved.mnn", https, base_, not_https},
        {"ftp.mnn", base_, "ftp://127.0.0.1:1/", not_http},
        {"ref.mnn", "ftp://127.0.0.1:1/", "", not_http},
    };
    const fs::path dir = cache_ / "mnn_n3d";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name + " from " + k.base);
        if (!k.to.empty()) {
            write_file(root_ / "srv" / (k.name + ".gz.location"), k.to + "ref.mnn.gz");
            write_file(root_ / "srv" / (k.name + ".location"), k.to + "ref.mnn");
        }
        fs::remove_all(cache_);
        ScopedEnv b("CORVALE_WEIGHTS_BASE_URL", k.base.c_str());
        const std::string before = requests();
        try {
            const std::string got = velk::resolve_model_path(k.name, false, velk::WeightVariant::mnn_n3d,
                                                             velk::model_file_readable);
            EXPECT_EQ(k.refusal, "");
            EXPECT_EQ(read_file(got), model_);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), not_fetched(k.name, dir.string()) + "  tried URL: " + k.base + k.name +
                                                 ".gz\n  also tried: " + k.base + k.name + "\n" + k.refusal +
                                                 kPartText);
            EXPECT_TRUE(cache_files().empty());
        }
        if (k.base == https) {
            EXPECT_EQ(requests(), before);
        }
    }
    stop_server(server);
}

// Failures on this side name the system's reason and the path, and list only
// the addresses that curl was given; a long name is cut short. A read-only
// cache and a full disk are file systems of their own in a child's mount
// namespace.
TEST_F(ModelStore, FailuresNameTheirCause) {
    const fs::path file = root_ / "a-file", no_curl = root_ / "no-curl", bad_curl = root_ / "bad-curl";
    write_file(file, "x");
    fs::create_directories(no_curl);
    fs::create_directories(bad_curl);
    write_file(bad_curl / "curl", "#!/bin/sh\n");
    fs::permissions(bad_curl / "curl", fs::perms::owner_read | fs::perms::owner_write);
    const std::string dir = (cache_ / "mnn_n3d").string(), pid = std::to_string(getpid());
    const std::string long_name = std::string(3000, 'n') + ".mnn";
    auto cut = [](const std::string& s) {
        return s.size() <= 300 ? s : s.substr(0, 200) + "... (" + std::to_string(s.size()) + " characters)";
    };
    struct Case {
        std::string name, cache, path, want;
    };
    const std::string in_file = (file / "mnn_n3d").string();
    const std::vector<Case> cases = {
        {"ref.mnn", file.string(), "",
         not_fetched("ref.mnn", in_file) + "cannot create the cache folder " + in_file + ": Not a directory"},
        {long_name, "", "",
         not_fetched(cut(long_name), dir) + "cannot create file " + cut(dir + "/" + long_name) +
             ": File name too long"},
        {"ref.mnn", "", no_curl.string(), not_fetched("ref.mnn", dir) + "cannot start curl: not found on PATH"},
        {"ref.mnn", "", bad_curl.string(), not_fetched("ref.mnn", dir) + "cannot start curl: " + (bad_curl / "curl").string() +
                                                ": Permission denied"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(cut(k.name) + " " + k.cache + " " + k.path);
        ScopedEnv c("CORVALE_CACHE_DIR", k.cache.empty() ? cache_.c_str() : k.cache.c_str());
        ScopedEnv p("PATH", k.path.empty() ? std::getenv("PATH") : k.path.c_str());
        const std::string before = requests();
        try {
            velk::resolve_model_path(k.name, false, velk::WeightVariant::mnn_n3d, velk::model_file_readable);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), k.want);
        }
        EXPECT_EQ(requests(), before);
        EXPECT_TRUE(cache_files().empty());
    }

    const fs::path ro = root_ / "ro", full = root_ / "full";
    fs::create_directories(ro);
    fs::create_directories(full);
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    pid_t child = 0;
    int status = 0;
    const std::string got = in_child(
        [&] {
            if (unshare(CLONE_NEWNS) != 0) {
                if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
                write_file("/proc/self/setgroups", "deny");
                write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
                write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("cache", ro.c_str(), "tmpfs", 0, "size=64k") != 0 || mkdir((ro / "mnn_n3d").c_str(), 0755) != 0 ||
                mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
                mount("cache", full.c_str(), "tmpfs", 0, "size=16k") != 0)
                _exit(77);
            std::string out;
            for (const fs::path& c : {ro, full}) {
                setenv("CORVALE_CACHE_DIR", c.c_str(), 1);
                try {
                    velk::resolve_model_path("fold_0_fp32.mnn", false, velk::WeightVariant::mnn_n3d);
                    out += "fetched";
                } catch (const std::exception& e) {
                    out += e.what();
                }
                for (const auto& e : fs::directory_iterator(c / "mnn_n3d"))
                    out += " left " + e.path().filename().string();
                out += '\0';
            }
            return out;
        },
        status, &child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        std::fprintf(stderr, "note: no mount namespace here; the read-only and full-disk cases did not run\n");
        return;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    const std::string gz = "fold_0_fp32.mnn.gz." + std::to_string(child) + ".part";
    const std::string ro_dir = (ro / "mnn_n3d").string(), full_dir = (full / "mnn_n3d").string();
    EXPECT_EQ(got, not_fetched("fold_0_fp32.mnn", ro_dir) + "cannot create file " + ro_dir + "/" + gz +
                       ": Read-only file system" + '\0' + not_fetched("fold_0_fp32.mnn", full_dir) +
                       "  tried URL: " + base_ + "fold_0_fp32.mnn.gz\ncannot write file " + full_dir + "/" + gz +
                       ": No space left on device" + '\0');
}

// Names up to the file system's limit, names without a file part, entries of
// another user that cannot be removed, base addresses that look like options,
// downloads that fail and a curl that cannot be started or is a script whose
// program cannot be run: each row runs in a child as nobody (so that a sticky
// folder keeps another user's files, and a process limit holds) and must give
// its error, or fetch the model, as the table says; as another user than
// root, the rows with another user's files do not run. A failed download
// names its cause on a line of its own; a curl that could not be run names no
// address.
TEST_F(ModelStore, NamesAddressesAndCauses) {
    const uid_t nobody = 65534, other = 65533;
    const fs::path srv = root_ / "srv", rows = root_ / "rows";
    fs::create_directories(rows);
    fs::permissions(rows, fs::perms::all);
    // A run of x in a name is one x to the server.
    write_gzip(srv / "long-x.mnn.gz", model_);
    write_file(srv / "plainlong-x.mnn", model_);
    write_file(srv / "broken.mnn.gz.status", "500");
    write_file(srv / "broken.mnn.status", "500");
    write_file(srv / "mixed.mnn.status", "503");
    write_file(srv / "loop.mnn.gz.location", base_ + "loop.mnn.gz");
    write_file(srv / "loop.mnn.location", base_ + "loop.mnn");
    // A server whose certificate curl is not given.
    int tls_port = 0;
    std::string cert;
    const pid_t tls_server = start_tls_server(cert, tls_port);
    ASSERT_GT(tls_port, 0) << "TLS test server did not start";
    const std::string tls = "https://127.0.0.1:" + std::to_string(tls_port) + "/";
    // curl would read this as its configuration, and write to victim.
    const fs::path victim = root_ / "victim";
    for (const char* f : {"cfg-ref.mnn.gz", "cfg-ref.mnn"})
        write_file(root_ / f, "url = \"" + base_ + "ref.mnn.gz\"\noutput = \"" + victim.string() + "\"\n");
    // Stand-ins for curl that exit as a shell does for a program it cannot
    // execute (126) or find (127), or end as a terminal's interrupt ends it.
    const std::vector<std::pair<std::string, std::string>> stand_ins = {
        {"curl-exits-126", "exit 126"}, {"curl-exits-127", "exit 127"}, {"curl-interrupted", "kill -INT $$"}};
    for (const auto& [folder, how] : stand_ins) {
        const fs::path bin = root_ / folder;
        fs::create_directories(bin);
        write_file(bin / "curl", "#!/bin/sh\n" + how + "\n");
        fs::permissions(bin / "curl", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string name245 = "long-" + std::string(236, 'x') + ".mnn";
    const std::string name255 = "long-" + std::string(246, 'x') + ".mnn";
    const std::string plain255 = "plainlong-" + std::string(241, 'x') + ".mnn";
    const std::string gone = gone_pid();
    enum Plant { none, empty_folder, stale_part, bad_model };
    struct Case {
        std::string name, base;  // base "" is the local server
        std::vector<std::pair<const char*, std::string>> env;
        Plant plant;
        std::string want;  // the error, "" when the model is fetched
        std::string line;  // a log line that must be printed, "" for none
        bool nproc = false;  // under a process limit that allows no new process
        bool address = false;  // under an address-space limit just above the process's size
    };
    std::vector<Case> cases;
    // The error of a model that both attempts failed to fetch, for what
    // each gave (one cause: both).
    auto failed = [&](const std::string& name, const std::string& base, const std::vector<std::string>& causes) {
        const std::string dir = (rows / std::to_string(cases.size()) / "mnn_n3d").string();
        std::string s = not_fetched(name, dir) + "  tried URL: " + base + name + ".gz\n  also tried: " + base + name;
        if (causes.size() == 1) s += "\n" + causes[0];
        if (causes.size() == 2) s += "\ngzip file: " + causes[0] + "\nplain file: " + causes[1];
        return s + kPartText;
    };
    auto local = [&](const std::string& name, const std::string& fault) {
        return not_fetched(name, (rows / std::to_string(cases.size()) / "mnn_n3d").string()) + fault;
    };
    auto add = [&](Case k) { cases.push_back(std::move(k)); };
    add({name245, "", {}, none, "", ""});
    add({name255, "", {}, none, "", ""});
    add({plain255, "", {}, none, "", ""});
    for (const char* name : {"nosuch/", "a/..", "a/."})
        add({name, "", {}, empty_folder, std::string("model name has no file name: ") + name, ""});
    add({"ref.mnn", "", {}, stale_part, "",
         "[weights]  cannot remove @/ref.mnn.gz." + gone +
             ".part (left by an ended process): Operation not permitted\n"});
    add({"ref.mnn", "", {}, bad_model,
         local("ref.mnn", "cannot remove @/ref.mnn (not a model file): Operation not permitted"), ""});
    const std::string dash = "-K" + (root_ / "cfg-").string();
    add({"ref.mnn", dash, {}, none, failed("ref.mnn", dash, {"curl failed: could not resolve the host name"}), ""});
    add({"absent.mnn", "", {}, none, failed("absent.mnn", base_, {"curl failed: HTTP status 404"}), ""});
    add({"broken.mnn", "", {}, none, failed("broken.mnn", base_, {"curl failed: HTTP status 500"}), ""});
    add({"mixed.mnn", "", {}, none,
         failed("mixed.mnn", base_, {"curl failed: HTTP status 404", "curl failed: HTTP status 503"}), ""});
    add({"ref.mnn", "http://127.0.0.1:1/", {}, none,
         failed("ref.mnn", "http://127.0.0.1:1/", {"curl failed: could not connect to the server"}), ""});
    add({"ref.mnn", "http://nosuch.invalid/", {{"RES_OPTIONS", "timeout:1 attempts:1"}}, none,
         failed("ref.mnn", "http://nosuch.invalid/", {"curl failed: could not resolve the host name"}), ""});
    add({"ref.mnn", tls, {}, none,
         failed("ref.mnn", tls, {"curl failed: the server's certificate could not be verified"}), ""});
    add({"loop.mnn", "", {}, none, failed("loop.mnn", base_, {"curl failed: too many redirects"}), ""});
    // This server refuses to be a proxy.
    add({"ref.mnn", "https://proxied.invalid/", {{"https_proxy", base_}}, none,
         failed("ref.mnn", "https://proxied.invalid/",
                {"curl failed: the proxy refused the connection with HTTP status 403"}),
         ""});
    add({"ref.mnn", "", {}, none,
         local("ref.mnn", "cannot start curl: the process limit is reached (Resource temporarily unavailable)"), "",
         true});
    for (const int code : {126, 127}) {
        const std::string bin = (root_ / ("curl-exits-" + std::to_string(code))).string();
        add({"ref.mnn", "", {{"PATH", bin}}, none,
             local("ref.mnn", "cannot start curl: " + bin + "/curl exited with status " + std::to_string(code) +
                                  (code == 126 ? ", a shell's status for a program it cannot execute"
                                               : ", a status for a program or library that cannot be found or loaded")),
             ""});
    }
    // An unpacking whose buffer cannot be had is told as memory, not as a C++ type.
    add({"bomb.mnn", "", {}, none,
         failed("bomb.mnn", base_, {"out of memory while unpacking it", "curl failed: HTTP status 404"}), "", false,
         true});
    // No further attempt after a stop signal that the host did not see.
    add({"ref.mnn", "", {{"PATH", (root_ / "curl-interrupted").string()}}, none,
         local("ref.mnn", "  tried URL: " + base_ + "ref.mnn.gz\ncurl was ended by signal 2 (Interrupt)"), ""});

    const bool root = geteuid() == 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": " + k.name.substr(0, 40) + " from " + k.base);
        if (!root && (k.plant == stale_part || k.plant == bad_model)) {
            std::fprintf(stderr, "note: not root; row %zu (another user's file) did not run\n", i);
            continue;
        }
        const fs::path cache = rows / std::to_string(i), dir = cache / "mnn_n3d";
        fs::create_directories(cache);
        fs::permissions(cache, fs::perms::all);
        if (k.plant != none) {
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
        }
        const fs::path planted = dir / (k.plant == stale_part ? "ref.mnn.gz." + gone + ".part" : "ref.mnn");
        if (k.plant == stale_part || k.plant == bad_model) {
            write_file(planted, "stale");
            ASSERT_EQ(chown(planted.c_str(), other, other), 0);
            fs::last_write_time(planted, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        fs::remove(victim);
        const std::string before = requests();
        int status = 0;
        const std::string got = in_child(
            [&] {
                alarm(60);
                for (const auto& e : k.env) setenv(e.first, e.second.c_str(), 1);
                if (k.base != "") setenv("CORVALE_WEIGHTS_BASE_URL", k.base.c_str(), 1);
                setenv("CORVALE_CACHE_DIR", cache.c_str(), 1);
                unsetenv("no_proxy");
                unsetenv("NO_PROXY");
                if (root && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
                    return std::string("cannot become nobody");
                rlimit was{};
                getrlimit(RLIMIT_NPROC, &was);
                const rlimit none_more{1, was.rlim_max};
                if (k.nproc && setrlimit(RLIMIT_NPROC, &none_more) != 0) return std::string("no process limit");
                if (k.address) {
                    // curl, a fresh image, gets the whole limit; this process
                    // holds all of it (its heap's free blocks too) but less than 1 MiB.
                    const rlimit address{std::max<rlim_t>(address_space_bytes(), 256 << 20), RLIM_INFINITY};
                    if (setrlimit(RLIMIT_AS, &address) != 0) return std::string("no address-space limit");
                    for (void* volatile held = std::malloc(1 << 20); held != nullptr;) held = std::malloc(1 << 20);
                }
                g_lines.clear();
                std::string out;
                try {
                    out = "fetched " + velk::resolve_model_path(k.name, false, velk::WeightVariant::mnn_n3d,
                                                                velk::model_file_readable);
                } catch (const std::exception& e) {
                    out = e.what();
                }
                for (const std::string& l : g_lines) out += '\0' + l;
                return out;
            },
            status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
        const std::string result = got.substr(0, got.find('\0'));
        auto in_dir = [&](std::string s) {
            for (size_t at; (at = s.find("@/")) != std::string::npos;) s.replace(at, 1, dir.string());
            return s;
        };
        if (k.want.empty()) {
            EXPECT_EQ(result, "fetched " + (dir / fs::path(k.name).filename()).string());
            EXPECT_TRUE(read_file(dir / k.name) == model_);
        } else {
            EXPECT_EQ(result, in_dir(k.want));
        }
        if (!k.line.empty()) {
            EXPECT_NE(got.find('\0' + in_dir(k.line)), std::string::npos) << got;
        }
        // What the call did not make stays.
        if (k.plant == empty_folder) {
            EXPECT_TRUE(fs::is_directory(dir));
        }
        if (k.plant == stale_part || k.plant == bad_model) {
            EXPECT_TRUE(fs::exists(planted));
        }
        EXPECT_FALSE(fs::exists(victim));
        // Only the addresses curl was given on the local server reach it.
        const bool asks = k.base.empty() && (k.want.empty() || k.want.find("tried URL") != std::string::npos);
        if (!asks) {
            EXPECT_EQ(requests(), before);
        }
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string f = e.path().filename().string();
            EXPECT_TRUE(f == fs::path(k.name).filename().string() || e.path() == planted) << "left " << f;
        }
    }
    stop_server(tls_server);
}

TEST_F(ModelStore, ExistingPathsAndCacheDirectories) {
    const fs::path here = fs::current_path();
    const fs::path work = root_ / "cwd";
    fs::create_directories(work);
    fs::current_path(work);
    write_file("m.mnn", "x");
    fs::create_symlink("m.mnn", "to-m.mnn");
    EXPECT_EQ(velk::resolve_model_path("./m.mnn", false, velk::WeightVariant::mnn_n3d), "./m.mnn");
    EXPECT_EQ(velk::resolve_model_path("to-m.mnn", false, velk::WeightVariant::mnn_n3d), "to-m.mnn");
    // Only a regular file can be a model: a named pipe would block the reader
    // for ever. Such an entry is refused, and not looked up in the cache.
    ASSERT_EQ(mkfifo("pipe.mnn", 0600), 0);
    fs::create_symlink("pipe.mnn", "to-pipe.mnn");
    const std::string before = requests();
    for (const std::string& spec : {work.string(), std::string("pipe.mnn"), std::string("to-pipe.mnn")}) {
        try {
            velk::resolve_model_path(spec, false, velk::WeightVariant::mnn_n3d, velk::model_file_readable);
            ADD_FAILURE() << spec << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "model is not a regular file: " + spec);
        }
    }
    EXPECT_EQ(requests(), before);

    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    struct Case {
        const char* cache;
        const char* home;
        std::string dir;
    };
    const std::vector<Case> cases = {
        {nullptr, "/home/u", "/home/u/.cache/corvale/models"},
        {"", "/home/u", "/home/u/.cache/corvale/models"},
        {"/data/w", "/home/u", "/data/w"},
        {nullptr, nullptr, "./.cache/corvale/models"},
        {nullptr, "", "./.cache/corvale/models"},
    };
    for (const Case& k : cases) {
        const std::string c = k.cache ? k.cache : "", h = k.home ? k.home : "";
        set_env("CORVALE_CACHE_DIR", k.cache ? &c : nullptr);
        set_env("HOME", k.home ? &h : nullptr);
        EXPECT_EQ(velk::default_cache_dir(), k.dir);
    }
    // HOME unset: downloads land under the working directory.
    unsetenv("CORVALE_CACHE_DIR");
    unsetenv("HOME");
    EXPECT_EQ(velk::resolve_model_path("plain_only.mnn", false, velk::WeightVariant::dynshape),
              "./.cache/corvale/models/plain_only.mnn");
    EXPECT_TRUE(fs::is_regular_file(work / ".cache/corvale/models/plain_only.mnn"));
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
    fs::current_path(here);

    EXPECT_STREQ(velk::variant_str(velk::WeightVariant::dynshape), "dynshape");
    EXPECT_STREQ(velk::variant_str(velk::WeightVariant::coreml), "coreml");
    EXPECT_STREQ(velk::variant_str(velk::WeightVariant::mnn_n3d), "mnn_n3d");
    EXPECT_EQ(velk::default_weights_url(velk::WeightVariant::mnn_n3d), base_);
    unsetenv("CORVALE_WEIGHTS_BASE_URL");
    const std::string url = velk::default_weights_url(velk::WeightVariant::coreml);
    const std::string tail = "/io/stat.cgi?action=get&db=velk_v03&doc=coreml&file=";
    ASSERT_GT(url.size(), tail.size());
    EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
}

}  // namespace
