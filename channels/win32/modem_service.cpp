// The telephony layer behind the modem channel on Windows. The AT-command
// dialogue over a COM port is not carried over yet: discovery finds no data
// modem (every probe answers KYR_MODEM_NO_DEVICE), so the first modem object
// reports KYR_ERROR_NO_MODEMS and every line operation fails with a named
// result. The message queue, the wake-up and the identifiers work as on the
// other platforms, so the modem objects' dispatch is the same.
#include "channels/modem_service.h"

#include <windows.h>
// windows.h names GetMessageA this way; the layer has a GetMessage of its own.
#undef GetMessage

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

namespace Tarnwick::RdrAccess::modem_service {

namespace {

struct Service {
    std::mutex mutex;
    std::deque<KYR_LINE_MESSAGE> queue;
    HANDLE wake = nullptr;  // auto-reset: a message was queued
};

Service& S() {
    static Service* s = new Service;  // lives until the process ends
    return *s;
}

std::atomic<uint32_t> g_nextId{0};
std::atomic<uint32_t> g_guardMs{1000};

}  // namespace

uint32_t NextId() noexcept {
    for (;;) {
        const uint32_t id = g_nextId.fetch_add(1) + 1;
        if (id != 0 && id <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return id;
        g_nextId.store(0);
    }
}

void SetGuardTime(uint32_t ms) noexcept { g_guardMs.store(ms); }

void Startup() {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    if (s.wake == nullptr) s.wake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void Shutdown() {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    s.queue.clear();
    if (s.wake != nullptr) ::CloseHandle(s.wake);
    s.wake = nullptr;
}

int32_t Probe(const std::string& /*device*/, uint32_t /*boundMs*/, std::string& ident) {
    ident.clear();
    return KYR_MODEM_NO_DEVICE;
}

int32_t OpenLine(const std::string&, uint32_t, int32_t, uint32_t& line) {
    line = 0;
    return KYR_MODEM_NO_DEVICE;
}

int32_t CloseLine(uint32_t) { return KYR_MODEM_NO_LINE; }

int32_t MakeCall(uint32_t, uint32_t, uint32_t, const std::string&) { return KYR_MODEM_NO_LINE; }

int32_t Drop(uint32_t, uint32_t, uint32_t, uint32_t) { return KYR_MODEM_NO_LINE; }

int32_t Deallocate(uint32_t, uint32_t) { return KYR_MODEM_NO_LINE; }

int32_t GetCommHandle(uint32_t, uint32_t, KyrNativeHandle& fd, std::string& leftover) {
    fd = kKyrNoHandle;
    leftover.clear();
    return KYR_MODEM_NO_LINE;
}

std::string GetPortName(uint32_t) { return ""; }

void CarrierLost(uint32_t, uint32_t) {}

bool Pump(KyrNativeHandle stopFd, int timeoutMs) {
    Service& s = S();
    HANDLE wake = nullptr;
    {
        std::lock_guard lock(s.mutex);
        if (!s.queue.empty()) return true;
        wake = s.wake;
    }
    HANDLE waits[2] = {reinterpret_cast<HANDLE>(stopFd), wake};
    const DWORD count = wake != nullptr ? 2 : 1;
    const DWORD w = ::WaitForMultipleObjects(count, waits, FALSE,
                                             timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return w != WAIT_OBJECT_0 && w != WAIT_FAILED;
}

bool GetMessage(KYR_LINE_MESSAGE& msg) {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    if (s.queue.empty()) return false;
    msg = s.queue.front();
    s.queue.pop_front();
    return true;
}

void LibPostMessage(const KYR_LINE_MESSAGE& msg) {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    s.queue.push_back(msg);
    if (s.wake != nullptr) ::SetEvent(s.wake);
}

size_t OpenLineCount() { return 0; }

}  // namespace Tarnwick::RdrAccess::modem_service
