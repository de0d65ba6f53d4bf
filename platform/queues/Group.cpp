#include "platform/queues/Group.h"

#include "platform/queues/WorkerPool.h"

namespace q {

Group::~Group() {
    // Work still running holds no reference to the group; destroying a busy group is a caller error.
    std::unique_lock<std::mutex> lock(mMutex);
    mEmpty.wait(lock, [&] { return mCount == 0; });
}

void Group::async(const QueueRef& queue, Work work) {
    enter();
    queue->async([this, work = std::move(work)] {
        detail::runDroppingExceptions(work, "group");
        leave();
    });
}

void Group::enter() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
}

void Group::leave() {
    std::vector<std::pair<QueueRef, Work>> notifications;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (--mCount > 0) return;
        mCount = 0;
        notifications.swap(mNotifications);
        mEmpty.notify_all();
    }
    for (auto& [queue, work] : notifications) queue->async(std::move(work));
}

void Group::wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mCount == 0) return;
    detail::WorkerPool::BlockingScope blocking;
    mEmpty.wait(lock, [&] { return mCount == 0; });
}

bool Group::waitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mCount == 0) return true;
    detail::WorkerPool::BlockingScope blocking;
    return mEmpty.wait_for(lock, timeout, [&] { return mCount == 0; });
}

void Group::notify(const QueueRef& queue, Work work) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCount > 0) {
            mNotifications.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

}  // namespace q
