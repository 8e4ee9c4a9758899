// The thin thread layer on Windows: GetTickCount for the tick counter, the
// performance counter for microseconds, the process affinity mask, and
// thread names that both winpthreads (for reading back) and Windows itself
// (SetThreadDescription, for debuggers and tools) keep.
#include "core/thread.h"

#include <pthread.h>
#include <windows.h>

#include <algorithm>
#include <bit>

namespace Tarnwick::RdrAccess {

namespace {

// The copy also supplies the terminating null that c_str() callers need and a string_view does not
// promise.
std::string CutName(std::string_view name) {
    return std::string(name.substr(0, std::min(name.size(), kKyrThreadNameMax)));
}

// SetThreadDescription exists from Windows 10 1607 on; older systems (and
// older wine) name threads through winpthreads alone.
using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescriptionFn SetDescription() noexcept {
    // Looked up once, on the first call; a null result is kept too, so an older system is not
    // searched again.
    static const SetDescriptionFn fn = [] {
        HMODULE k = ::GetModuleHandleA("kernel32.dll");
        return k ? reinterpret_cast<SetDescriptionFn>(
                       reinterpret_cast<void (*)()>(::GetProcAddress(k, "SetThreadDescription")))
                 : nullptr;
    }();
    return fn;
}

void Describe(HANDLE thread, const std::string& name) noexcept {
    SetDescriptionFn fn = SetDescription();
    if (fn == nullptr || thread == nullptr) return;
    wchar_t wide[kKyrThreadNameMax + 1] = {};
    for (size_t i = 0; i < name.size() && i < kKyrThreadNameMax; ++i)
        wide[i] = static_cast<unsigned char>(name[i]);
    fn(thread, wide);
}

LARGE_INTEGER Frequency() noexcept {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return f;
}

}  // namespace

// The cut to 32 bits wraps after about 49.7 days; unsigned subtraction of two ticks still gives
// the right interval across one wrap.
uint32_t KyrTickCount() noexcept { return static_cast<uint32_t>(::GetTickCount64()); }

uint64_t KyrMicroTicks() noexcept {
    // The frequency is fixed while the system runs, so one query serves all calls.
    static const LARGE_INTEGER freq = Frequency();
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const uint64_t f = static_cast<uint64_t>(freq.QuadPart);
    const uint64_t c = static_cast<uint64_t>(now.QuadPart);
    // Whole seconds and the remainder are scaled apart, because c * 1000000 would overflow 64 bits
    // after about 21 days at 10 MHz. With f = 10000000 and c = 25000000, this is 2000000 + 500000
    // = 2500000.
    return (c / f) * 1000000u + (c % f) * 1000000u / f;
}

uint32_t KyrProcessorCount() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // Counts the processors this process may run on: a mask of 0x0F gives 4. A failed call or an
    // empty mask falls back to the system's count.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<uint32_t>(std::popcount(static_cast<uint64_t>(process)));
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

void KyrSetCurrentThreadName(std::string_view name) noexcept {
    // The string copy can throw, which would end the program in a noexcept function; the thread
    // then just keeps its old name.
    try {
        const std::string cut = CutName(name);
        pthread_setname_np(pthread_self(), cut.c_str());
        Describe(::GetCurrentThread(), cut);
    } catch (...) {
    }
}

void KyrSetThreadName(std::thread& thread, std::string_view name) noexcept {
    // A thread that is not joinable has no native handle to name.
    if (!thread.joinable()) return;
    try {
        const std::string cut = CutName(name);
        pthread_setname_np(thread.native_handle(), cut.c_str());
        // native_handle() is a pthread_t here, so the Win32 handle has to be fetched from it.
        Describe(static_cast<HANDLE>(pthread_gethandle(thread.native_handle())), cut);
    } catch (...) {
    }
}

std::string KyrGetCurrentThreadName() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace Tarnwick::RdrAccess
