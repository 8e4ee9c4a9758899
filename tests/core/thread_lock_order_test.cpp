// The reader and network locks hand over in order of arrival: threads that
// queue for a held lock get it one after the other in the order they came,
// and the thread that releases it cannot take it back before them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Polls until `done()` holds, for at most five seconds.
template <class Pred>
bool Within5s(Pred done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Threads queued one after the other behind the holder, each recording when
// it got the lock. `timed` waits with a time-out, else without one.
struct Queue {
    explicit Queue(KyrRecursiveTimedMutex& mutex) : m(mutex) {}
    // A failed check may leave this thread holding the lock: released, so
    // that every queued thread ends.
    ~Queue() {
        while (m.HeldByMe() != 0) m.unlock();
        JoinAll();
    }

    KyrRecursiveTimedMutex& m;
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> threads;

    // Starts thread `id` and returns once it waits in the queue.
    bool Join(int id, bool timed) {
        const uint32_t before = m.WaiterCount();
        threads.emplace_back([this, id, timed] {
            if (timed) {
                if (!m.try_lock_for(std::chrono::seconds(5))) return;
            } else {
                m.lock();
            }
            Record(id);
            m.unlock();
        });
        return Within5s([&] { return m.WaiterCount() == before + 1; });
    }
    void Record(int id) {
        std::lock_guard<std::mutex> g(orderMutex);
        order.push_back(id);
    }
    void JoinAll() {
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

}  // namespace

TEST(TimedMutexOrder, WaitersGetTheLockInTheOrderTheyCame) {
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "waits with a time-out" : "waits without limit");
        KyrRecursiveTimedMutex m;
        m.lock();
        Queue q(m);
        constexpr int kThreads = 6;
        for (int id = 0; id < kThreads; ++id) ASSERT_TRUE(q.Join(id, timed));
        m.unlock();
        // The releasing thread, asking again at once, comes after every
        // queued one.
        if (m.try_lock_for(std::chrono::seconds(5))) {
            q.Record(kThreads);
            m.unlock();
        }
        q.JoinAll();
        std::vector<int> want;
        for (int id = 0; id <= kThreads; ++id) want.push_back(id);
        EXPECT_EQ(q.order, want);
    }
}

TEST(TimedMutexOrder, ReleasingThreadCannotTakeItBackBeforeAQueuedOne) {
    KyrRecursiveTimedMutex m;
    m.lock();
    Queue q(m);
    ASSERT_TRUE(q.Join(1, true));
    m.unlock();
    // Handed to the queued thread at the unlock: not free for this one, even
    // before the queued thread has run. (On a busy machine the queued thread
    // may have run, taken it and let it go before this try: then it has
    // recorded its turn, which it does while it holds the lock.)
    if (m.try_lock()) {
        std::lock_guard<std::mutex> g(q.orderMutex);
        EXPECT_EQ(q.order, std::vector<int>{1}) << "taken back before the queued thread had it";
        m.unlock();
    }
    q.JoinAll();
    EXPECT_EQ(q.order, std::vector<int>{1});
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(TimedMutexOrder, AWaiterThatGivesUpLeavesTheOthersInOrder) {
    KyrRecursiveTimedMutex m;
    m.lock();
    Queue q(m);
    ASSERT_TRUE(q.Join(0, true));
    // The second waits only briefly and leaves the queue.
    std::atomic<int> gaveUp{-1};
    std::thread brief([&] {
        const bool got = m.try_lock_for(std::chrono::milliseconds(20));
        if (got) m.unlock();
        gaveUp = got ? 0 : 1;
    });
    brief.join();
    EXPECT_EQ(gaveUp.load(), 1);
    ASSERT_TRUE(q.Join(2, true));
    EXPECT_EQ(m.WaiterCount(), 2u);
    m.unlock();
    q.JoinAll();
    EXPECT_EQ(q.order, (std::vector<int>{0, 2}));
}

// The holder may wake the first waiter ahead of the hand-over; the order of
// the queue, the waits' time-outs and the hand-over itself stay as they are,
// also when the hand-over comes long after the alerted waiter's watch.
TEST(TimedMutexOrder, AnAlertedWaiterKeepsItsPlaceAndItsTimeOut) {
    KyrRecursiveTimedMutex m;
    m.lock();
    Queue q(m);
    ASSERT_TRUE(q.Join(0, false));
    ASSERT_TRUE(q.Join(1, true));
    for (int i = 0; i < 50; ++i) m.AlertNext(100);  // watches that end unanswered
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m.WaiterCount(), 2u);
    EXPECT_TRUE(q.order.empty());

    std::atomic<int> timedOut{-1};
    std::thread brief([&] {
        const bool got = m.try_lock_for(std::chrono::milliseconds(30));
        if (got) m.unlock();
        timedOut = got ? 0 : 1;
    });
    ASSERT_TRUE(Within5s([&] { return m.WaiterCount() == 3u || timedOut.load() != -1; }));
    m.AlertNext(1000);
    brief.join();
    EXPECT_EQ(timedOut.load(), 1);

    m.AlertNext(1000000);  // released while the first waiter watches
    m.unlock();
    q.JoinAll();
    EXPECT_EQ(q.order, (std::vector<int>{0, 1}));
}

// An alert from a thread that does not hold the lock changes nothing.
TEST(TimedMutexOrder, OnlyTheHolderAlerts) {
    KyrRecursiveTimedMutex m;
    m.AlertNext(1000);  // free: nothing to do
    m.lock();
    Queue q(m);
    ASSERT_TRUE(q.Join(0, true));
    std::thread stranger([&] { m.AlertNext(1000); });
    stranger.join();
    EXPECT_EQ(m.WaiterCount(), 1u);
    m.unlock();
    q.JoinAll();
    EXPECT_EQ(q.order, std::vector<int>{0});
}
