#include "platform/queues/Queue.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/queues/Group.h"
#include "platform/queues/Once.h"
#include "platform/queues/Semaphore.h"

namespace {

TEST(SerialQueue, AsyncAndSyncRunInSubmissionOrderOneAtATime) {
    for (int round = 0; round < 50; ++round) {
        q::QueueRef queue = q::createSerialQueue("test.serial");
        std::vector<int> order;  // touched only under the queue's exclusivity
        std::atomic<int> inside{0};
        std::atomic<bool> overlap{false};
        auto item = [&](int n) {
            return [&, n] {
                if (++inside > 1) overlap = true;
                order.push_back(n);
                --inside;
            };
        };
        for (int i = 0; i < 200; ++i) {
            if (i % 10 == 9)
                queue->sync(item(i));
            else
                queue->async(item(i));
        }
        queue->sync([] {});
        ASSERT_EQ(order.size(), 200u);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
        EXPECT_FALSE(overlap.load());
    }
}

TEST(SerialQueue, SyncRunsOnTheCallersThreadAndPassesExceptionsOn) {
    q::QueueRef queue = q::createSerialQueue("test.serial");
    std::thread::id ran;
    queue->async([] { std::this_thread::yield(); });
    queue->sync([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    int after = 0;
    queue->sync([&] { after = 1; });  // the exclusivity was given back
    EXPECT_EQ(after, 1);
}

TEST(SerialQueue, SyncFromManyThreadsIsExclusive) {
    q::QueueRef queue = q::createSerialQueue("test.serial");
    long counter = 0;  // unsynchronised on purpose: the queue is the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (i % 3 == 0)
                    queue->async([&] { ++counter; });
                else
                    queue->sync([&] { ++counter; });
            }
        });
    for (auto& t : threads) t.join();
    queue->sync([] {});
    EXPECT_EQ(counter, 8 * 2000);
}

TEST(ConcurrentQueue, BarriersSeparateWhatCameBeforeAndAfter) {
    for (int round = 0; round < 30; ++round) {
        q::QueueRef queue = q::createConcurrentQueue("test.concurrent");
        std::atomic<int> running{0};
        std::atomic<int> phase{0};
        std::atomic<int> done[4] = {};
        std::atomic<bool> violated{false};
        for (int p = 0; p < 4; ++p) {
            for (int i = 0; i < 50; ++i)
                queue->async([&, p] {
                    ++running;
                    if (phase.load() != p) violated = true;
                    std::this_thread::yield();
                    ++done[p];
                    --running;
                });
            auto barrier = [&, p] {
                if (running.load() != 0 || done[p].load() != 50) violated = true;
                phase = p + 1;
            };
            if (p % 2)
                queue->barrierSync(barrier);
            else
                queue->barrierAsync(barrier);
        }
        queue->barrierSync([] {});
        EXPECT_FALSE(violated.load());
        EXPECT_EQ(phase.load(), 4);
    }
}

TEST(ConcurrentQueue, ReadersRunTogether) {
    q::QueueRef queue = q::createConcurrentQueue("test.concurrent");
    q::Semaphore first;
    q::Semaphore second;
    // The second reader signals the first: only possible when both run at once.
    queue->async([&] {
        second.signal();
        first.wait();
    });
    queue->sync([&] {
        second.wait();
        first.signal();
    });
    queue->barrierSync([] {});
}

TEST(Apply, EveryIterationOnceAlsoNested) {
    for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> runs(64 * 64);
        q::apply(64, *q::globalQueue(), [&](size_t i) {
            q::apply(64, *q::globalQueue(), [&](size_t j) { ++runs[i * 64 + j]; });
        });
        for (auto& r : runs) ASSERT_EQ(r.load(), 1);
    }
}

TEST(Apply, OnSerialAndConcurrentQueues) {
    q::QueueRef serial = q::createSerialQueue("test.serial");
    std::vector<size_t> order;
    q::apply(100, *serial, [&](size_t i) { order.push_back(i); });
    ASSERT_EQ(order.size(), 100u);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

    q::QueueRef concurrent = q::createConcurrentQueue("test.concurrent");
    std::atomic<int> sum{0};
    q::apply(100, *concurrent, [&](size_t i) { sum += int(i); });
    EXPECT_EQ(sum.load(), 4950);
}

TEST(Apply, FirstExceptionReachesTheCaller) {
    std::atomic<int> ran{0};
    EXPECT_THROW(q::apply(1000, *q::globalQueue(),
                          [&](size_t i) {
                              ++ran;
                              if (i == 3) throw std::runtime_error("item");
                          }),
                 std::runtime_error);
    EXPECT_LE(ran.load(), 1000);
}

// Thrown by pointer like the core's exception; counts the objects alive.
struct CountedError : std::exception {
    static inline std::atomic<int> alive{0};
    CountedError() { ++alive; }
    ~CountedError() override { --alive; }
};

TEST(Apply, ExceptionPointersNotPassedOnAreFreed) {
    bool caught = false;
    try {
        q::apply(200, *q::globalQueue(), [](size_t) { throw new CountedError(); });
    } catch (std::exception* e) {
        delete e;
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(CountedError::alive.load(), 0);
}

TEST(Group, WaitAndNotify) {
    for (int round = 0; round < 20; ++round) {
        q::Group group;
        std::atomic<int> count{0};
        for (int i = 0; i < 100; ++i) group.async(q::globalQueue(), [&] { ++count; });
        q::Semaphore notified;
        std::atomic<int> seen{-1};
        group.notify(q::globalQueue(), [&] {
            seen = count.load();
            notified.signal();
        });
        group.wait();
        EXPECT_EQ(count.load(), 100);
        notified.wait();
        EXPECT_EQ(seen.load(), 100);
    }
}

TEST(Group, EnterLeaveAndTimeout) {
    q::Group group;
    group.enter();
    EXPECT_FALSE(group.waitFor(std::chrono::milliseconds(1)));
    group.leave();
    EXPECT_TRUE(group.waitFor(std::chrono::milliseconds(1)));
}

TEST(Semaphore, CountsSignals) {
    q::Semaphore s(2);
    s.wait();
    s.wait();
    EXPECT_FALSE(s.waitFor(std::chrono::milliseconds(1)));
    s.signal();
    EXPECT_TRUE(s.waitFor(std::chrono::milliseconds(1)));
}

TEST(WorkerPool, WaitsOnPoolThreadsDoNotStarveTheirWork) {
    // More pool items block on a semaphore than there are workers; the items that signal must still run.
    unsigned n = q::workerCount() * 2 + 2;
    q::Semaphore s;
    q::Group group;
    for (unsigned i = 0; i < n; ++i) group.async(q::globalQueue(), [&] { s.wait(); });
    for (unsigned i = 0; i < n; ++i) group.async(q::globalQueue(), [&] { s.signal(); });
    group.wait();
}

TEST(WorkerPool, SyncOnSerialQueueFromPoolThreads) {
    q::QueueRef serial = q::createSerialQueue("test.serial");
    std::atomic<int> count{0};
    q::apply(200, *q::globalQueue(), [&](size_t) { serial->sync([&] { ++count; }); });
    EXPECT_EQ(count.load(), 200);
    EXPECT_TRUE(q::workerCount() >= 1);
}

TEST(Once, RunsOnceAcrossThreads) {
    q::OnceFlag flag;
    std::atomic<int> runs{0};
    q::apply(100, *q::globalQueue(), [&](size_t) { q::callOnce(flag, [&] { ++runs; }); });
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
