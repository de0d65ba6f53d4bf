#include "platform/queues/Semaphore.h"

#include "platform/queues/WorkerPool.h"

namespace q {

void Semaphore::signal() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mValue;
    mSignalled.notify_one();
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mValue <= 0) {
        detail::WorkerPool::BlockingScope blocking;
        mSignalled.wait(lock, [&] { return mValue > 0; });
    }
    --mValue;
}

bool Semaphore::waitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mValue <= 0) {
        detail::WorkerPool::BlockingScope blocking;
        if (!mSignalled.wait_for(lock, timeout, [&] { return mValue > 0; })) return false;
    }
    --mValue;
    return true;
}

}  // namespace q
