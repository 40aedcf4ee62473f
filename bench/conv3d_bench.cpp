// Times the direct CPU 3D convolution and transposed convolution on the layer
// shapes of the full reference network at its 128x128x64 benchmark patch and
// prints GFLOP/s (taps that reach the input, two flops each) and the fraction
// of the machine's FMA peak, measured here for 8- and 16-lane FMA.
//
//   bench_conv3d [threads] [repeats] [layer-name-substring] [level: 0 portable, 1 AVX2, 2 AVX-512]
#include "backend/cpu/compute/Conv3DPlan.hpp"
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace MNN;

namespace {

// Persistent workers, so that a run costs no thread creation.
class Pool : public Conv3DParallel {
public:
    // The calling thread acts as worker 0, so only n-1 threads are started; forEach runs index 0
    // on the caller.
    explicit Pool(int n) : mN(n) {
        for (int i = 1; i < n; ++i) mT.emplace_back([this, i] { loop(i); });
    }
    // mStop is set under the mutex so a worker blocked in mCv.wait sees it when its predicate is
    // checked after notify_all; join then waits for every worker to leave loop.
    ~Pool() override {
        {
            std::lock_guard<std::mutex> l(mM);
            mStop = true;
        }
        mCv.notify_all();
        for (auto& t : mT) t.join();
    }
    // Publishes the job under the lock, with mNext at 1 and mLeft at count-1, and bumps mGen to
    // wake idle workers. The caller runs index 0, then claims remaining indices like any worker,
    // and waits on mDone until mLeft is 0. For example, count 4 with three workers: the caller
    // runs 0, and indices 1 to 3 go to whoever takes mNext first, each taking mLeft one step from
    // 3 towards 0. mFn points at fn, which stays alive because forEach returns only after every
    // index has finished.
    void forEach(int count, const std::function<void(int)>& fn) const override {
        std::unique_lock<std::mutex> l(mM);
        mFn = &fn;
        mCount = count;
        mNext = 1;
        mLeft = count - 1;
        mGen++;
        l.unlock();
        mCv.notify_all();
        fn(0);
        l.lock();
        for (;;) {
            if (mNext < mCount) {
                int i = mNext++;
                l.unlock();
                fn(i);
                l.lock();
                mLeft--;
                continue;
            }
            if (mLeft == 0) break;
            mDone.wait(l);
        }
    }

private:
    // seen records the last generation this worker joined, so it waits again rather than rejoining
    // a job whose indices are already claimed; mFn is read under the lock before fn runs unlocked,
    // and the worker that takes mLeft to 0 wakes the caller.
    void loop(int) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> l(mM);
        for (;;) {
            mCv.wait(l, [&] { return mStop || mGen != seen; });
            if (mStop) return;
            seen = mGen;
            while (mNext < mCount) {
                int i = mNext++;
                const std::function<void(int)>* f = mFn;
                l.unlock();
                (*f)(i);
                l.lock();
                if (--mLeft == 0) mDone.notify_all();
            }
        }
    }
    int mN;
    std::vector<std::thread> mT;
    mutable std::mutex mM;
    mutable std::condition_variable mCv, mDone;
    // These are mutable because forEach is const in the Conv3DParallel interface.
    mutable const std::function<void(int)>* mFn = nullptr;
    mutable int mCount = 0, mNext = 0, mLeft = 0;
    mutable uint64_t mGen = 0;
    bool mStop = false;
};

// Sixteen independent accumulators keep several FMAs in flight instead of one dependent chain.
// a*0.9999+1e-6 converges to 0.01, so the values stay finite. The summed result is returned so
// that the loop has a use.
__attribute__((target("avx512f,fma"))) float fmaLoop512(long n) {
    __m512 a[16];
    for (int i = 0; i < 16; ++i) a[i] = _mm512_set1_ps(0.001f * i);
    const __m512 b = _mm512_set1_ps(0.9999f), c = _mm512_set1_ps(1e-6f);
    for (long k = 0; k < n; ++k) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) a[i] = _mm512_fmadd_ps(a[i], b, c);
    }
    __m512 s = a[0];
    for (int i = 1; i < 16; ++i) s = _mm512_add_ps(s, a[i]);
    float t[16];
    _mm512_storeu_ps(t, s);
    return t[0];
}

__attribute__((target("avx2,fma"))) float fmaLoop256(long n) {
    __m256 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * i);
    const __m256 b = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(1e-6f);
    for (long k = 0; k < n; ++k) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], b, c);
    }
    __m256 s = a[0];
    for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, a[i]);
    float t[8];
    _mm256_storeu_ps(t, s);
    return t[0];
}

// Each of threads indices runs one FMA loop. Flops are 2 per lane per FMA: for example, wide with
// n=2e7 gives 2*2e7*256 = 1.024e10 per thread, so 8 threads in 1 s report about 82 GFLOP/s.
double peak(const Pool& pool, int threads, bool wide) {
    const long n = 20000000;
    volatile float sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    pool.forEach(threads, [&](int) { sink = sink + (wide ? fmaLoop512(n) : fmaLoop256(n)); });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 2.0 * n * (wide ? 16 * 16 : 12 * 8) * threads / s / 1e9;
}

// k is the kernel edge on all three axes, p the padding on each side and outPad the extra output
// extent of a transposed layer; in is the input extent, and out is derived in main.
struct Layer {
    const char* name;
    bool transposed;
    int cin, cout;
    int in[3];
    int k, s[3], p, outPad;
};

// Taps that reach the input, summed over one axis's outputs.
long axisTaps(const Layer& l, int a, int out) {
    long n = 0;
    for (int o = 0; o < out; ++o)
        for (int z = 0; z < l.k; ++z) {
            int i;
            // A transposed output o takes tap z from input i only when o+p-z is a non-negative
            // multiple of the stride. With s=2, p=1 and o=0, only z=1 qualifies (i=0), so that
            // output has one tap.
            if (l.transposed) {
                const int q = o + l.p - z;
                if (q < 0 || q % l.s[a]) continue;
                i = q / l.s[a];
            } else {
                // With stride 1 and p=1, output 0 gets i=-1 for z=0, so edge outputs count 2 of 3
                // taps.
                i = o * l.s[a] - l.p + z;
            }
            n += i >= 0 && i < l.in[a];
        }
    return n;
}

const Layer kLayers[] = {
    {"enc0a conv 1->32 128x128x64", false, 1, 32, {128, 128, 64}, 3, {1, 1, 1}, 1, 0},
    {"enc0b conv 32->32 128x128x64", false, 32, 32, {128, 128, 64}, 3, {1, 1, 1}, 1, 0},
    {"enc1a conv 32->64 s2 ->64x64x32", false, 32, 64, {128, 128, 64}, 3, {2, 2, 2}, 1, 0},
    {"enc1b conv 64->64 64x64x32", false, 64, 64, {64, 64, 32}, 3, {1, 1, 1}, 1, 0},
    {"enc3b conv 256->256 16x16x8", false, 256, 256, {16, 16, 8}, 3, {1, 1, 1}, 1, 0},
    {"enc4b conv 320->320 8x8x4", false, 320, 320, {8, 8, 4}, 3, {1, 1, 1}, 1, 0},
    {"dec2a conv 128->64 64x64x32", false, 128, 64, {64, 64, 32}, 3, {1, 1, 1}, 1, 0},
    {"dec1a conv 64->32 128x128x64", false, 64, 32, {128, 128, 64}, 3, {1, 1, 1}, 1, 0},
    {"head conv1 32->18 128x128x64", false, 32, 18, {128, 128, 64}, 1, {1, 1, 1}, 0, 0},
    {"up4 deconv 320->256 ->16x16x8", true, 320, 256, {8, 8, 4}, 3, {2, 2, 2}, 1, 1},
    {"up2 deconv 128->64 ->64x64x32", true, 128, 64, {32, 32, 16}, 3, {2, 2, 2}, 1, 1},
    {"up1 deconv 64->32 ->128x128x64", true, 64, 32, {64, 64, 32}, 3, {2, 2, 2}, 1, 1},
};

} // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const char* filter = argc > 3 ? argv[3] : "";
    // The level is set before any plan is prepared, so every layer runs with it.
    if (argc > 4) conv3dSetLevel(std::atoi(argv[4]));
    Pool pool(threads);
    const double peak8 = peak(pool, threads, false), peak16 = peak(pool, threads, true);
    std::printf("threads %d  level %d  measured FMA peak: 8-lane %.0f GFLOP/s, 16-lane %.0f GFLOP/s\n", threads,
                conv3dActiveLevel(), peak8, peak16);
    std::printf("%-34s %9s %9s %8s %8s\n", "layer", "ms", "GFLOP/s", "of 8l", "of 16l");
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const Layer& l : kLayers) {
        // An empty filter matches every layer, because strstr with an empty needle returns the
        // haystack.
        if (!std::strstr(l.name, filter)) continue;
        Conv3DShape s;
        s.transposed = l.transposed;
        s.cin = l.cin;
        s.cout = l.cout;
        for (int a = 0; a < 3; ++a) {
            s.kernel[a] = l.k;
            s.stride[a] = l.s[a];
            s.pad[a] = l.p;
            s.in[a] = l.in[a];
            // Transposed example: in 8, s2, p1, k3, outPad1 gives 7*2-2+3+1 = 16. Forward example:
            // in 128, p1, k3, s2 gives (128+2-3)/2+1 = 64.
            s.out[a] = l.transposed ? (l.in[a] - 1) * l.s[a] - 2 * l.p + l.k + l.outPad
                                    : (l.in[a] + 2 * l.p - l.k) / l.s[a] + 1;
        }
        // Input and output buffers round the channel count up to a multiple of 4; for example, cin
        // 1 takes 4 channels' room.
        const size_t inN = (size_t)(l.cin + 3) / 4 * 4 * l.in[0] * l.in[1] * l.in[2];
        const size_t outN = (size_t)(l.cout + 3) / 4 * 4 * s.out[0] * s.out[1] * s.out[2];
        std::vector<float> x(inN), y(outN), w((size_t)l.cin * l.cout * l.k * l.k * l.k), b(l.cout);
        for (auto& v : x) v = nd(rng);
        for (auto& v : w) v = nd(rng) * 0.05f;
        Conv3DPlan plan;
        if (plan.prepare(s, w.data(), b.data(), threads) != NO_ERROR) {
            std::printf("%-34s prepare failed\n", l.name);
            continue;
        }
        // An untimed first run, then the best of repeats is kept.
        plan.run(x.data(), y.data(), pool);
        double best = 1e30;
        for (int r = 0; r < repeats; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            plan.run(x.data(), y.data(), pool);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        // Taps on the three axes are independent, so the tap count factors into a product of
        // per-axis counts. For the 1x1 head every tap reaches the input, giving 2*32*18*128*128*64
        // flops.
        const double flops = 2.0 * l.cin * l.cout * axisTaps(l, 0, s.out[0]) * axisTaps(l, 1, s.out[1]) *
                             axisTaps(l, 2, s.out[2]);
        const double gf = flops / best / 1e9;
        std::printf("%-34s %9.2f %9.1f %7.0f%% %7.0f%%\n", l.name, best * 1e3, gf, 100 * gf / peak8, 100 * gf / peak16);
    }
    return 0;
}
