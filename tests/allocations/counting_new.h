// Every allocation of this test program is counted for the thread that makes
// it, in number and in bytes.
#pragma once

#include <cstdint>

uint64_t AllocationsOfThisThread() noexcept;
uint64_t AllocatedBytesOfThisThread() noexcept;
