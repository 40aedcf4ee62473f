/*
 * Runs one indexed task at a time on the calling thread plus a fixed set of workers. enqueue
 * publishes a pointer to the task, resets the shared index counter, sets mPending to the worker
 * count and bumps mGeneration. Each worker wakes on the new generation, pulls indices with
 * fetch_add until they run out, and decrements mPending once. The caller pulls indices too, then
 * waits for mPending to reach zero, so the task stays alive for every use. The first exception
 * from any index is kept and rethrown after all finish, and mEnqueueMutex lets only one enqueue
 * run at a time.
 */
#include "backend/cpu/ThreadPool.hpp"

namespace MNN {

// Set while a thread runs a pool task: nested enqueues then run serially.
static thread_local bool gInsideTask = false;

ThreadPool::ThreadPool(int numberThread) {
    // The calling thread takes part, so numberThread - 1 workers. A worker
    // that cannot start (process limit, no memory) ends the list: the pool
    // runs with those that did.
    const int wanted = numberThread < 1 ? 1 : numberThread;
    mWorkers.reserve(wanted - 1);
    for (int i = 1; i < wanted; ++i) {
        try {
            mWorkers.emplace_back([this, i] { worker(i); });
        } catch (const std::exception&) {
            break;
        }
    }
    mNumberThread = 1 + (int)mWorkers.size();
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mWake.notify_all();
    for (auto& t : mWorkers) t.join();
}

int ThreadPool::acquireWorkIndex() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A single busy flag: one holder gets index 0, any other caller gets -1 and so runs its tasks
    // serially.
    if (mBusy) return -1;
    mBusy = true;
    return 0;
}

void ThreadPool::releaseWorkIndex(int index) {
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mBusy = false;
}

void ThreadPool::worker(int) {
    gInsideTask = true;
    // Generation last handled; a wake with an unchanged generation waits again instead of
    // rerunning the task.
    uint64_t seen = 0;
    for (;;) {
        const TASK* task;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [&] { return mStop || mGeneration != seen; });
            if (mStop) return;
            seen = mGeneration;
            task = mTask;
        }
        for (;;) {
            int i = mNext.fetch_add(1);
            if (i >= task->second) break;
            try {
                task->first(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mMutex);
                if (!mError) mError = std::current_exception();
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        // Every worker decrements once per generation, including those that took no index,
        // matching the count set by enqueue.
        if (--mPending == 0) mDone.notify_all();
    }
}

void ThreadPool::enqueue(TASK&& task, int index) {
    if (index < 0 || task.second <= 1 || mWorkers.empty()) {
        for (int i = 0; i < task.second; ++i) task.first(i);
        return;
    }
    if (gInsideTask) {
        // nested use from a worker's task: run serially
        for (int i = 0; i < task.second; ++i) task.first(i);
        return;
    }
    std::lock_guard<std::mutex> serial(mEnqueueMutex);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTask = &task;
        mNext.store(0);
        mPending = (int)mWorkers.size();
        mError = nullptr;
        ++mGeneration;
    }
    mWake.notify_all();
    // Nested enqueues from the caller's own task then run serially rather than blocking on
    // mEnqueueMutex, which this thread holds.
    gInsideTask = true;
    for (;;) {
        int i = mNext.fetch_add(1);
        if (i >= task.second) break;
        try {
            task.first(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mError) mError = std::current_exception();
        }
    }
    gInsideTask = false;
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [&] { return mPending == 0; });
        mTask = nullptr;
        error = mError;
        mError = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

} // namespace MNN
