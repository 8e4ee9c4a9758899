// rdrctl: an interrupt (a signal, or a console event on Windows) during a long
// command. The handlers are those of posix/ or win32/interrupt_handlers.cpp.
#include "tools/rdrctl/interrupt.h"

#include <chrono>

namespace Tarnwick::RdrAccess::Tool {
namespace {

// One atomic number carries an interrupt from the handlers to the command: 0 means none, and
// nothing here sets it back, so a noted interrupt lasts for the rest of the run. NoteInterrupt
// writes it; the queries, the steps, the sleep and the thread of CancelOnInterrupt poll it. A
// command notices it between steps and leaves by an InterruptedStop, while the thread cancels a
// transaction that outlasts the grace.
std::atomic<int> g_signal{0};

}  // namespace

void NoteInterrupt(int signal) noexcept {
    int none = 0;
    // The exchange succeeds only while the value is 0: SIGTERM (15) after SIGINT (2) leaves 2, and
    // the exit status stays 130.
    g_signal.compare_exchange_strong(none, signal);
}

bool Interrupted() noexcept { return g_signal.load() != 0; }
int InterruptSignal() noexcept { return g_signal.load(); }

std::string InterruptSignalName() { return InterruptName(g_signal.load()); }

int InterruptExitStatus() noexcept { return 128 + g_signal.load(); }

void StopIfInterrupted(const std::string& what, const std::string& report) {
    if (Interrupted()) throw InterruptedStop(what + ": interrupted by " + InterruptSignalName() + ": " + report);
}

void InterruptibleStep(const std::string& what, const std::function<std::string()>& report,
                       const std::function<void()>& step) {
    StopIfInterrupted(what, report());
    try {
        step();
    } catch (const std::exception& e) {
        if (!Interrupted()) throw;
        // A nested step has already worded its stop; wrapping it again would repeat the prefix and
        // the report.
        if (dynamic_cast<const InterruptedStop*>(&e) != nullptr) throw;
        throw InterruptedStop(what + ": interrupted by " + InterruptSignalName() + " (" + e.what() + "): " + report());
    }
}

void SleepUnlessInterrupted(uint32_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Interrupted() && std::chrono::steady_clock::now() < until) {
        // A wait of 50 ms is naps of 20, 20 and 20, so it can overrun by part of a nap.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 20)));
    }
}

CancelOnInterrupt::CancelOnInterrupt(CKyrNetwork& network) : m_network(network) {
    m_thread = std::thread([this] {
        using Clock = std::chrono::steady_clock;
        Clock::time_point since{};
        bool cancelled = false;
        while (!m_stop.load() && !cancelled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!Interrupted()) continue;
            // The grace runs from the thread's first sight of the signal; the zero time point
            // means not seen yet.
            if (since == Clock::time_point{}) since = Clock::now();
            if (Clock::now() - since < std::chrono::milliseconds(kGraceMs)) continue;
            // 0 when no transaction runs: the command is between frames and
            // acts on the signal itself.
            cancelled = m_network.LibCancelCommand(0) == 1;
        }
    });
}

CancelOnInterrupt::~CancelOnInterrupt() {
    m_stop.store(true);
    // The thread uses m_stop and m_network, so it must have ended before the members go.
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace Tarnwick::RdrAccess::Tool
