#include "platform/queues/Queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "platform/queues/WorkerPool.h"

namespace q {

using detail::WorkerPool;

namespace {

// A synchronous submission waiting for its turn; the queue grants it and the caller runs the work.
struct SyncWaiter {
    bool granted = false;
};

struct Item {
    Work work;                     // async work, or empty for a synchronous submission
    SyncWaiter* waiter = nullptr;  // the synchronous caller to wake
    bool barrier = false;
};

// Serial queue: one holder of the exclusivity at a time, either the drain task on the pool or a
// synchronous caller. Items are handed over strictly in submission order.
class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label) : Queue(std::move(label)) {}

    bool isSerial() const override { return true; }

    void async(Work work) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mItems.push_back(Item{std::move(work), nullptr, false});
        if (!mBusy) {
            mBusy = true;
            scheduleDrainLocked();
        }
    }

    void sync(const Work& work) override {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mBusy || !mItems.empty()) {
                SyncWaiter waiter;
                mItems.push_back(Item{Work(), &waiter, false});
                WorkerPool::BlockingScope blocking;
                mGranted.wait(lock, [&] { return waiter.granted; });
            } else {
                mBusy = true;
            }
        }
        try {
            work();
        } catch (...) {
            handOver();
            throw;
        }
        handOver();
    }

    void barrierAsync(Work work) override { async(std::move(work)); }
    void barrierSync(const Work& work) override { sync(work); }

private:
    void scheduleDrainLocked() {
        auto self = shared_from_this();
        WorkerPool::shared().submit(QueuePriority::normal, [self] { self->drain(); });
    }

    // Called by the holder of the exclusivity when it is done: the next item gets it.
    void handOver() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mItems.empty()) {
            mBusy = false;
            return;
        }
        if (mItems.front().waiter) {
            grantFrontLocked();
            return;
        }
        scheduleDrainLocked();
    }

    void grantFrontLocked() {
        mItems.front().waiter->granted = true;
        mItems.pop_front();
        mGranted.notify_all();
    }

    void drain() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (mItems.empty()) {
                mBusy = false;
                return;
            }
            if (mItems.front().waiter) {
                grantFrontLocked();
                return;
            }
            Work work = std::move(mItems.front().work);
            mItems.pop_front();
            lock.unlock();
            detail::runDroppingExceptions(work, label().c_str());
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mGranted;
    std::deque<Item> mItems;
    bool mBusy = false;
};

// Concurrent queue with barriers: items leave the queue in order; plain items run together, a barrier runs
// alone once everything before it has finished.
class ConcurrentQueue final : public Queue, public std::enable_shared_from_this<ConcurrentQueue> {
public:
    explicit ConcurrentQueue(std::string label) : Queue(std::move(label)) {}

    bool isSerial() const override { return false; }

    void async(Work work) override { submit(std::move(work), false); }
    void sync(const Work& work) override { runSync(work, false); }
    void barrierAsync(Work work) override { submit(std::move(work), true); }
    void barrierSync(const Work& work) override { runSync(work, true); }

private:
    void submit(Work work, bool barrier) {
        std::lock_guard<std::mutex> lock(mMutex);
        mItems.push_back(Item{std::move(work), nullptr, barrier});
        pumpLocked();
    }

    void runSync(const Work& work, bool barrier) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            SyncWaiter waiter;
            mItems.push_back(Item{Work(), &waiter, barrier});
            pumpLocked();
            if (!waiter.granted) {
                WorkerPool::BlockingScope blocking;
                mGranted.wait(lock, [&] { return waiter.granted; });
            }
        }
        try {
            work();
        } catch (...) {
            complete(barrier);
            throw;
        }
        complete(barrier);
    }

    void complete(bool barrier) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (barrier)
            mBarrierActive = false;
        else
            --mRunning;
        pumpLocked();
    }

    void pumpLocked() {
        while (!mItems.empty() && !mBarrierActive) {
            Item& front = mItems.front();
            if (front.barrier) {
                if (mRunning > 0) return;
                mBarrierActive = true;
            } else {
                ++mRunning;
            }
            Item item = std::move(front);
            mItems.pop_front();
            if (item.waiter) {
                item.waiter->granted = true;
                mGranted.notify_all();
            } else {
                auto self = shared_from_this();
                WorkerPool::shared().submit(QueuePriority::normal,
                                            [self, work = std::move(item.work), barrier = item.barrier] {
                                                detail::runDroppingExceptions(work, self->label().c_str());
                                                self->complete(barrier);
                                            });
            }
        }
    }

    std::mutex mMutex;
    std::condition_variable mGranted;
    std::deque<Item> mItems;
    unsigned mRunning = 0;
    bool mBarrierActive = false;
};

// The global queues: straight onto the pool, barriers ignored.
class GlobalQueue final : public Queue {
public:
    GlobalQueue(std::string label, QueuePriority priority) : Queue(std::move(label)), mPriority(priority) {}

    bool isSerial() const override { return false; }
    void async(Work work) override {
        WorkerPool::shared().submit(mPriority, [this, work = std::move(work)] {
            detail::runDroppingExceptions(work, label().c_str());
        });
    }
    void sync(const Work& work) override { work(); }
    void barrierAsync(Work work) override { async(std::move(work)); }
    void barrierSync(const Work& work) override { work(); }

    QueuePriority priority() const { return mPriority; }

private:
    QueuePriority mPriority;
};

// Inside a handler: frees a thrown pointer to std::exception that nobody will catch.
void dropCurrentException() noexcept {
    try {
        throw;
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
}

// Shared state of one apply over the pool: iterations are claimed by index; the caller waits only for
// iterations that other threads have claimed and are running.
struct ApplyState {
    ApplyState(size_t n, const std::function<void(size_t)>& fn) : iterations(n), work(&fn) {}

    // Claims and runs iterations until none are left.
    void participate() {
        for (;;) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= iterations) return;
            if (!failed.load(std::memory_order_acquire)) {
                try {
                    (*work)(i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!error)
                        error = std::current_exception();
                    else
                        dropCurrentException();
                    failed.store(true, std::memory_order_release);
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (++finished == iterations) allDone.notify_all();
        }
    }

    const size_t iterations;
    const std::function<void(size_t)>* work;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable allDone;
    size_t finished = 0;
    std::exception_ptr error;
};

void applyOnPool(size_t iterations, QueuePriority priority, const std::function<void(size_t)>& work) {
    auto state = std::make_shared<ApplyState>(iterations, work);
    size_t helpers = std::min<size_t>(iterations, WorkerPool::shared().target()) - 1;
    for (size_t h = 0; h < helpers; ++h)
        WorkerPool::shared().submit(priority, [state] { state->participate(); });
    state->participate();
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->allDone.wait(lock, [&] { return state->finished == iterations; });
    }
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace

QueueRef createSerialQueue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

QueueRef createConcurrentQueue(std::string label) {
    return std::make_shared<ConcurrentQueue>(std::move(label));
}

const QueueRef& globalQueue(QueuePriority priority) {
    static const QueueRef* queues = new QueueRef[4]{
        std::make_shared<GlobalQueue>("global.high", QueuePriority::high),
        std::make_shared<GlobalQueue>("global.normal", QueuePriority::normal),
        std::make_shared<GlobalQueue>("global.low", QueuePriority::low),
        std::make_shared<GlobalQueue>("global.background", QueuePriority::background),
    };
    return queues[static_cast<int>(priority)];
}

void apply(size_t iterations, Queue& queue, const std::function<void(size_t)>& work) {
    if (iterations == 0) return;
    if (queue.isSerial()) {
        queue.sync([&] {
            for (size_t i = 0; i < iterations; ++i) work(i);
        });
        return;
    }
    if (auto* global = dynamic_cast<GlobalQueue*>(&queue)) {
        applyOnPool(iterations, global->priority(), work);
        return;
    }
    queue.sync([&] { applyOnPool(iterations, QueuePriority::normal, work); });
}

unsigned workerCount() { return WorkerPool::shared().target(); }

bool isWorkerThread() { return detail::isWorkerThreadInternal(); }

}  // namespace q
