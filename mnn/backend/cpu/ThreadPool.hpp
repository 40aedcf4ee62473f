// Worker pool of the CPU back end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace MNN {

class ThreadPool {
public:
    // A function of one index and the number of indices to run.
    typedef std::pair<std::function<void(int)>, int> TASK;

    // numberThread threads including the caller's, fewer when workers cannot start.
    explicit ThreadPool(int numberThread);
    ~ThreadPool();
    // Threads that run a task: the caller and the workers that started.
    int numberThread() const { return mNumberThread; }

    // Runs task.first(i) exactly once for every i in [0, task.second) and returns
    // when all have finished; serially on the calling thread when index < 0 or
    // task.second <= 1. An exception thrown by the function (e.g. std::bad_alloc)
    // is caught on the worker and rethrown here after all indices have run.
    void enqueue(TASK&& task, int index);

    // Work index for a back end (>= 0), or -1 when the pool is busy elsewhere.
    int acquireWorkIndex();
    void releaseWorkIndex(int index);

private:
    void worker(int id);

    int mNumberThread;
    std::vector<std::thread> mWorkers;
    std::mutex mMutex;
    std::mutex mEnqueueMutex;
    std::condition_variable mWake;
    std::condition_variable mDone;
    const TASK* mTask = nullptr;
    std::atomic<int> mNext{0};
    int mPending = 0;
    uint64_t mGeneration = 0;
    bool mStop = false;
    bool mBusy = false;
    std::exception_ptr mError;
};

} // namespace MNN

// Parallel loop over [0, count) on the calling back end's pool:
//   MNN_CONCURRENCY_BEGIN(tId, count) { ... } MNN_CONCURRENCY_END();
// needs a CPUBackend* named cpuBackend in scope.
#define MNN_CONCURRENCY_BEGIN(__iter__, __num__) \
    {                                            \
        int __n__ = (int)(__num__);              \
        cpuBackend->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int __iter__) {
#define MNN_CONCURRENCY_END() }), __n__), cpuBackend->taskIndex()); }
