#pragma once

#include "platform/runtime/thread_pool.hpp"
#include "platform/runtime/thread_start.hpp"
#include "tests/support/gate.hpp"

#include <vector>

namespace quillora::testing {

// Makes every thread start fail and takes each idle worker of the pool with a job that waits at
// `gate`, until the next job would need a new worker: from then on every job submitted fails to
// start. The caller lets starts through again (fail_thread_starts(0)), opens the gate and joins
// the jobs returned.
inline std::vector<Task<void>> occupy_idle_workers(Gate& gate) {
    fail_thread_starts(1);
    std::vector<Task<void>> busy;
    for (;;) {
        auto task = spawn([&gate] { gate.wait_open(); });
        if (task.is_finished())
            return busy;
        busy.push_back(std::move(task));
    }
}

} // namespace quillora::testing
