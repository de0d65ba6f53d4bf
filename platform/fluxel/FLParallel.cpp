#include "platform/fluxel/FLParallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Job {
    const std::function<void(size_t)>* fn = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex doneMutex;
    std::condition_variable doneCondition;
};

// Runs items of the job until none is left; returns after the last item it ran.
void work(Job& job) {
    size_t ran = 0;
    for (;;) {
        size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) break;
        (*job.fn)(i);
        ++ran;
    }
    if (ran && job.finished.fetch_add(ran, std::memory_order_acq_rel) + ran == job.count) {
        std::lock_guard<std::mutex> lock(job.doneMutex);
        job.doneCondition.notify_all();
    }
}

class Pool {
public:
    Pool() {
        unsigned hw = std::thread::hardware_concurrency();
        size_t workers = hw > 1 ? hw - 1 : 0;
        for (size_t i = 0; i < workers; ++i) mThreads.emplace_back([this] { run(); });
    }
    // The pool lives until the process ends.
    size_t width() const { return mThreads.size() + 1; }

    void submit(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mJobs.push_back(job);
        }
        mCondition.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                for (;;) {
                    while (!mJobs.empty() && mJobs.front()->next.load(std::memory_order_relaxed) >= mJobs.front()->count)
                        mJobs.pop_front();
                    if (!mJobs.empty()) break;
                    mCondition.wait(lock);
                }
                job = mJobs.front();
            }
            work(*job);
        }
    }

    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::shared_ptr<Job>> mJobs;
    std::vector<std::thread> mThreads;
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: workers may still wait at exit
    return *p;
}

}  // namespace

size_t flParallelWidth() { return pool().width(); }

void flParallelFor(size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    if (n == 1 || pool().width() == 1) {
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->count = n;
    pool().submit(job);
    work(*job);
    std::unique_lock<std::mutex> lock(job->doneMutex);
    job->doneCondition.wait(lock, [&] { return job->finished.load(std::memory_order_acquire) == n; });
}
