#pragma once
// A counting semaphore.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace q {

class Semaphore {
public:
    explicit Semaphore(long value = 0) : mValue(value) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    void wait();
    // False when no signal came within timeout.
    bool waitFor(std::chrono::nanoseconds timeout);

private:
    std::mutex mMutex;
    std::condition_variable mSignalled;
    long mValue;
};

}  // namespace q
