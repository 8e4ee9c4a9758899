// The check the fuzz harnesses use: a broken invariant prints what broke and
// aborts, which the fuzzer reports as a crash (and saves the input) and the
// corpus replay reports as a failed test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                          \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "%s:%d: invariant broken: %s [%s]\n", __FILE__, __LINE__, \
                         #cond, (what));                                                \
            std::abort();                                                               \
        }                                                                               \
    } while (0)
