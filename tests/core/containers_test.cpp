/*
 * Exercises the shared-pointer queue, the string-keyed map and the small string helpers. Both
 * containers hand out shared pointers, with null standing for no element. The queue locks itself
 * on each normal call and also lets a caller hold the lock over several steps and use the
 * Unprotected calls meanwhile. The map is walked through an enumerator that owns a snapshot, so
 * later changes to the map do not reach it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/containers.h"

using namespace Tarnwick::RdrAccess;

namespace {
std::shared_ptr<std::string> S(const char* s) { return std::make_shared<std::string>(s); }
}  // namespace

TEST(Queue, FirstInFirstOut) {
    CKyrQueue<std::string> q;
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_TRUE(q.Enqueue(S("A")));
    q.Enqueue(S("B"));
    q.Enqueue(S("C"));
    EXPECT_EQ(*q.Dequeue(), "A");
    EXPECT_EQ(*q.Peek(), "B");
    // Peek leaves the element in place, so B and C are both still counted.
    EXPECT_EQ(q.GetCount(), 2);
    q.Clear();
    EXPECT_TRUE(q.IsEmpty());
}

TEST(Queue, EmptyQueueGivesNull) {
    CKyrQueue<> q;
    EXPECT_EQ(q.Dequeue(), nullptr);
    EXPECT_EQ(q.Peek(), nullptr);
    // The Unprotected calls do no locking of their own, so the caller takes the lock around them.
    q.Lock();
    EXPECT_EQ(q.UnprotectedDequeue(), nullptr);
    q.Unlock();
    EXPECT_EQ(q.GetCount(), 0);
}

TEST(Queue, LockIsReentrantAndHoldsOffOtherThreads) {
    CKyrQueue<int> q;
    q.Lock();
    q.Enqueue(std::make_shared<int>(1));  // protected call under our own lock
    q.UnprotectedEnqueue(std::make_shared<int>(2));
    std::atomic<int> seen{-1};
    // GetCount in the other thread needs the lock, so it cannot return before Unlock. By then the
    // third element is in, and 2 would mean that it got through early.
    std::thread other([&] { seen = q.GetCount(); });
    EXPECT_EQ(q.UnprotectedGetCount(), 2);
    q.UnprotectedEnqueue(std::make_shared<int>(3));
    q.Unlock();
    other.join();
    EXPECT_EQ(seen.load(), 3);  // the other thread waited for the unlock
}

// The producers enqueue 1 to 2000 and 2001 to 4000. As all values differ, the number taken and the
// sum 4000 * 4001 / 2 = 8002000 together reveal a lost or doubled element.
TEST(Queue, ConcurrentProducersAndConsumersLoseNothing) {
    CKyrQueue<int> q;
    constexpr int kPerThread = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kPerThread; ++i) q.Enqueue(std::make_shared<int>(i + t * kPerThread));
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            // The bound on the spins turns a lost element into a failed expectation instead of an
            // endless loop.
            for (int spins = 0; spins < 10000000 && taken.load() < 2 * kPerThread; ++spins) {
                if (auto v = q.Dequeue()) {
                    sum += *v;
                    ++taken;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(taken.load(), 2 * kPerThread);
    const long n = 2 * kPerThread;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(HashMap, AddReplacesGetAtAndRemove) {
    CKyrHashMap<std::string> m;
    m.Add("k", S("x"));
    m.Add("k", S("y"));
    EXPECT_EQ(m.GetCount(), 1);
    EXPECT_EQ(*m.GetAt("k"), "y");
    EXPECT_TRUE(m.Contains("k"));
    EXPECT_EQ(m.GetAt("missing"), nullptr);
    EXPECT_FALSE(m.Contains("missing"));
    // Removing a key that is not there does nothing.
    m.RemoveAt("missing");
    EXPECT_EQ(m.GetCount(), 1);
    m.RemoveAt("k");
    EXPECT_TRUE(m.IsEmpty());
    m.Add("a", S("1"));
    m.Dispose();
    EXPECT_TRUE(m.IsEmpty());
}

TEST(HashMap, EnumeratorWalksASnapshot) {
    CKyrHashMap<std::string> m;
    m.Add("b", S("2"));
    m.Add("a", S("1"));
    m.Add("c", S("3"));
    auto e = m.GetEnumerator();
    EXPECT_EQ(e.GetCurrentKey(), "");  // before the first entry
    EXPECT_EQ(e.GetCurrentValue(), nullptr);
    m.RemoveAll();  // does not disturb the enumerator
    m.Add("z", S("26"));
    std::string keys, values;
    int steps = 0;
    // Keys come in sorted order, not in the order of the Add calls. The step limit only stops a
    // walk that would never end.
    while (e.MoveNext() && steps++ < 10) {
        keys += e.GetCurrentKey();
        values += *e.GetCurrentValue();
    }
    EXPECT_EQ(keys, "abc");
    EXPECT_EQ(values, "123");
    EXPECT_FALSE(e.MoveNext());
    EXPECT_EQ(e.GetCurrentValue(), nullptr);
    // Reset goes back to before the first entry, so MoveNext must be called before a key can be
    // read.
    e.Reset();
    ASSERT_TRUE(e.MoveNext());
    EXPECT_EQ(e.GetCurrentKey(), "a");
    e.Dispose();
    EXPECT_FALSE(e.MoveNext());
}

// The writer keeps removing one key and adding the one 50 places on, so the number of entries
// varies and only a null value counts as an error.
TEST(HashMap, EnumeratingWhileAnotherThreadChangesTheMap) {
    CKyrHashMap<int> m;
    for (int i = 0; i < 100; ++i) m.Add("key" + std::to_string(i), std::make_shared<int>(i));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000 && !stop.load(); ++i) {
            m.RemoveAt("key" + std::to_string(i % 100));
            m.Add("key" + std::to_string((i + 50) % 100), std::make_shared<int>(i));
        }
    });
    for (int round = 0; round < 50; ++round) {
        auto e = m.GetEnumerator();
        int n = 0;
        while (e.MoveNext() && n < 1000) {
            ASSERT_NE(e.GetCurrentValue(), nullptr);
            ++n;
        }
    }
    stop = true;
    writer.join();
}

TEST(Str, StrchrAndAtoi) {
    const char* text = "AB.17";
    EXPECT_EQ(CKyrStr::strchr(text, '.'), text + 2);
    EXPECT_EQ(CKyrStr::strchr(text, 'x'), nullptr);
    // Unlike the standard strchr, a search for the terminator finds nothing.
    EXPECT_EQ(CKyrStr::strchr(text, '\0'), nullptr);
    EXPECT_EQ(CKyrStr::strchr(static_cast<const char*>(nullptr), 'A'), nullptr);

    struct Case {
        const char* text;
        uint32_t value;
    };
    // Conversion stops at the first character that is not a digit, with no skipping of blanks or
    // signs. Too large values wrap at 2^32: 4294967306 - 4294967296 = 10.
    for (const Case& c : {Case{"17b", 17}, Case{"b17", 0}, Case{"", 0}, Case{" 5", 0},
                          Case{"-5", 0}, Case{"4294967295", 4294967295u},
                          Case{"4294967296", 0}, Case{"4294967306", 10}, Case{nullptr, 0}}) {
        EXPECT_EQ(CKyrStr::atoi(c.text), c.value) << (c.text ? c.text : "(null)");
    }
}
