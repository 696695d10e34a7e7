#pragma once

// A test's bound on a wait only ends a test whose awaited event never comes; it never decides an
// outcome. The bounds the tests state are an idle machine's, and the suite runs beside other work
// (`ctest -j 16` on 8 cores, under the sanitizers), where everything may take many times longer:
// every bound is stretched by this factor, QUILLORA_TEST_PATIENCE or 4. Header-only, for the
// helper programs the tests start as well.

#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace quillora::testing {

inline int patience() {
    static const int factor = [] {
        const char* named = std::getenv("QUILLORA_TEST_PATIENCE");
        int value = named ? std::atoi(named) : 0;
        return value > 0 ? value : 4;
    }();
    return factor;
}

template <class Rep, class Period>
std::chrono::duration<Rep, Period> patient(std::chrono::duration<Rep, Period> limit) {
    return limit * patience();
}

// A hang of the code under test ends the test program (SIGALRM) instead of holding the suite: a
// failure, never a timing that decides the outcome. Disarmed however the scope ends.
struct HangAlarm {
    explicit HangAlarm(unsigned seconds) { ::alarm(seconds); }
    HangAlarm(const HangAlarm&) = delete;
    HangAlarm& operator=(const HangAlarm&) = delete;
    ~HangAlarm() { ::alarm(0); }
};

} // namespace quillora::testing
