#pragma once
// The process-wide worker pool under every queue of this layer (internal to the layer).

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/queues/Queue.h"

namespace q::detail {

class WorkerPool {
public:
    // Built on first use, never destroyed.
    static WorkerPool& shared();

    void submit(QueuePriority priority, Work task);
    unsigned target() const { return mTarget; }

    // Marks the calling pool thread as waiting for the scope, so the pool may add a thread for the
    // work it waits for. Does nothing on other threads.
    class BlockingScope {
    public:
        BlockingScope();
        ~BlockingScope();
        BlockingScope(const BlockingScope&) = delete;
        BlockingScope& operator=(const BlockingScope&) = delete;

    private:
        bool mActive;
    };

private:
    WorkerPool();
    bool hasTasksLocked() const;
    void maybeSpawnLocked();
    void run();

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Work> mTasks[4];
    size_t mPending = 0;
    unsigned mTarget;
    unsigned mLive = 0;
    unsigned mBlocked = 0;
    unsigned mIdle = 0;
};

// Runs a task of the pool or of async submission: an escaping exception is dropped with a line on
// standard error.
void runDroppingExceptions(const Work& work, const char* where) noexcept;
bool isWorkerThreadInternal() noexcept;

}  // namespace q::detail
