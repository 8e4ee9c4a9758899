// Hand-over costs of events and the wait object: the pattern of one network
// transaction (caller -> worker -> wait thread -> caller) without any I/O.
#include <benchmark/benchmark.h>

#include <thread>

#include "rdraccess/event.h"
#include "rdraccess/wait_object.h"

using namespace Tarnwick::RdrAccess;

namespace {

class Waiter : public CKyrWaitObject {
public:
    // Disposes here, while the Waiter part of the object still exists, and not only once the base
    // destructor runs.
    ~Waiter() override { Dispose(); }
    using CKyrWaitObject::StartWaiting;
};

void BM_EventSetTakeUncontended(benchmark::State& state) {
    CKyrEvent e;
    for (auto _ : state) {
        e.Set();
        benchmark::DoNotOptimize(e.WaitOne(0));
    }
}
BENCHMARK(BM_EventSetTakeUncontended);

void BM_EventPingPong(benchmark::State& state) {
    CKyrEvent ping, pong, stop;
    std::thread peer([&] {
        // The order matters: index 0 is ping, so a stop, or any other result, ends the peer's
        // loop.
        CKyrEvent* evs[] = {&ping, &stop};
        while (CKyrEvent::WaitAny(evs, 2, -1) == 0) pong.Set();
    });
    for (auto _ : state) {
        ping.Set();
        pong.WaitOne(-1);
    }
    // The peer waits without a timeout, so join would hang unless stop is set first.
    stop.Set();
    peer.join();
    state.SetItemsProcessed(state.iterations());
}
// Real time, because the calling thread's CPU time would leave out what it spends blocked on the
// peer.
BENCHMARK(BM_EventPingPong)->UseRealTime();

// Argument: the spin time in microseconds (0: every hand-over blocks).
void BM_WaitObjectTransaction(benchmark::State& state) {
    // The spin time is a static setting shared beyond this benchmark, so it is put back once the
    // worker has been joined.
    const uint32_t saved = CKyrEvent::GetSpinMicros();
    CKyrEvent::SetSpinMicros(static_cast<uint32_t>(state.range(0)));
    Waiter w;
    CKyrEvent work, completion, stop;
    std::thread worker([&] {
        CKyrEvent* evs[] = {&work, &stop};
        while (CKyrEvent::WaitAny(evs, 2, -1) == 0) completion.Set();
    });
    for (auto _ : state) {
        work.Set();
        // The worker may set completion before this wait begins.
        if (w.StartWaiting(&completion) != KYR_WAIT_COMPLETE) state.SkipWithError("wait failed");
    }
    stop.Set();
    worker.join();
    CKyrEvent::SetSpinMicros(saved);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WaitObjectTransaction)->Arg(0)->Arg(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
