#pragma once
// A group of work items to wait for as a whole.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/queues/Queue.h"

namespace q {

class Group {
public:
    Group() = default;
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Submits work to queue as a member of the group.
    void async(const QueueRef& queue, Work work);
    void enter();
    void leave();
    // Blocks until the group is empty.
    void wait();
    // False when the group is still busy after timeout.
    bool waitFor(std::chrono::nanoseconds timeout);
    // Submits work to queue once the group is empty (at once when it is empty now).
    void notify(const QueueRef& queue, Work work);

private:
    std::mutex mMutex;
    std::condition_variable mEmpty;
    long mCount = 0;
    std::vector<std::pair<QueueRef, Work>> mNotifications;
};

}  // namespace q
