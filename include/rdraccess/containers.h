// Small thread-safe containers for hosts, and two 8-bit text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Tarnwick::RdrAccess {

// First-in-first-out queue of shared object references (std::shared_ptr<T>;
// T = void holds objects of any type). Every operation except the
// Unprotected ones takes the queue's lock, which is re-entrant: a host may
// Lock(), run several operations as one, and Unlock().
template <class T = void>
class CKyrQueue {
public:
    using Object = std::shared_ptr<T>;

    bool Enqueue(Object object) {
        std::lock_guard lock(mpMutex);
        return UnprotectedEnqueue(std::move(object));
    }
    // The head, removed; null when the queue is empty.
    Object Dequeue() {
        std::lock_guard lock(mpMutex);
        return UnprotectedDequeue();
    }
    // The head, left in place; null when the queue is empty.
    Object Peek() const {
        std::lock_guard lock(mpMutex);
        return mpQueue.empty() ? Object{} : mpQueue.front();
    }
    int32_t GetCount() const {
        std::lock_guard lock(mpMutex);
        return UnprotectedGetCount();
    }
    bool IsEmpty() const { return GetCount() == 0; }
    void Clear() {
        std::lock_guard lock(mpMutex);
        mpQueue.clear();
    }

    void Lock() const { mpMutex.lock(); }
    void Unlock() const { mpMutex.unlock(); }

    // For use between Lock() and Unlock().
    bool UnprotectedEnqueue(Object object) {
        mpQueue.push_back(std::move(object));
        return true;
    }
    Object UnprotectedDequeue() {
        if (mpQueue.empty()) return Object{};
        Object head = std::move(mpQueue.front());
        mpQueue.pop_front();
        return head;
    }
    int32_t UnprotectedGetCount() const { return static_cast<int32_t>(mpQueue.size()); }

    void Dispose() {}

private:
    std::deque<Object> mpQueue;
    mutable std::recursive_mutex mpMutex;
};

template <class T>
class CKyrHashMap;

// Walks a snapshot of a CKyrHashMap taken when the enumerator was made, so a
// change another thread makes to the map meanwhile cannot disturb it. The
// order is the map's own (sorted by key), not the order of insertion.
template <class T = void>
class CKyrEnumerator {
public:
    using Object = std::shared_ptr<T>;

    CKyrEnumerator() = default;
    explicit CKyrEnumerator(std::vector<std::pair<std::string, Object>> entries)
        : mpEntries(std::move(entries)) {}

    // Advances; false past the last entry. The first call moves to the first entry.
    bool MoveNext() {
        if (mpEnumerator < mpEntries.size()) ++mpEnumerator;
        if (mpEnumerator == kBeforeFirst) mpEnumerator = 0;
        return mpEnumerator < mpEntries.size();
    }
    // Back before the first entry.
    void Reset() { mpEnumerator = kBeforeFirst; }
    // The current key, or an empty text when not on an entry.
    std::string GetCurrentKey() const {
        return mpEnumerator < mpEntries.size() ? mpEntries[mpEnumerator].first : std::string{};
    }
    // The current value, or null when not on an entry.
    Object GetCurrentValue() const {
        return mpEnumerator < mpEntries.size() ? mpEntries[mpEnumerator].second : Object{};
    }
    // Forgets the entries and the position.
    void Dispose() {
        mpEntries.clear();
        mpEnumerator = kBeforeFirst;
    }

private:
    static constexpr size_t kBeforeFirst = static_cast<size_t>(-1);
    std::vector<std::pair<std::string, Object>> mpEntries;
    size_t mpEnumerator = kBeforeFirst;
};

// Map from text keys to shared object references, one value per key (adding
// an existing key replaces its value). Every operation takes the map's lock.
template <class T = void>
class CKyrHashMap {
public:
    using Object = std::shared_ptr<T>;

    void Add(const std::string& key, Object value) {
        std::lock_guard lock(mpMutex);
        mpMap[key] = std::move(value);
    }
    bool Contains(const std::string& key) const {
        std::lock_guard lock(mpMutex);
        return mpMap.find(key) != mpMap.end();
    }
    // The value for `key`, or null.
    Object GetAt(const std::string& key) const {
        std::lock_guard lock(mpMutex);
        auto it = mpMap.find(key);
        return it == mpMap.end() ? Object{} : it->second;
    }
    void RemoveAt(const std::string& key) {
        std::lock_guard lock(mpMutex);
        mpMap.erase(key);
    }
    void RemoveAll() {
        std::lock_guard lock(mpMutex);
        mpMap.clear();
    }
    bool IsEmpty() const { return GetCount() == 0; }
    int32_t GetCount() const {
        std::lock_guard lock(mpMutex);
        return static_cast<int32_t>(mpMap.size());
    }
    // An enumerator over a snapshot of the entries, taken under the lock.
    CKyrEnumerator<T> GetEnumerator() const {
        std::lock_guard lock(mpMutex);
        return CKyrEnumerator<T>(
            std::vector<std::pair<std::string, Object>>(mpMap.begin(), mpMap.end()));
    }
    void Dispose() { RemoveAll(); }

private:
    std::map<std::string, Object> mpMap;
    mutable std::recursive_mutex mpMutex;
};

// Helpers on zero-terminated 8-bit text.
class CKyrStr {
public:
    CKyrStr() = delete;

    // The first byte equal to `c` before the terminator, or null (also for
    // c = 0 and for a null text).
    static const char* strchr(const char* text, char c) noexcept;
    static char* strchr(char* text, char c) noexcept;
    // The value of the leading decimal digits, modulo 2^32; 0 when the text
    // does not start with a digit (no sign, no leading blanks) or is null.
    static uint32_t atoi(const char* text) noexcept;
};

}  // namespace Tarnwick::RdrAccess
