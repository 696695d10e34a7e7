#pragma once

#include <functional>

namespace quillora::testing {

// Runs `work` on a thread of its own whose effective capabilities are all dropped (the rest of
// the process keeps them), so that a test running as root meets file permissions as an ordinary
// owner would: a file of mode 0000 can then be neither read nor written. Returns once `work`
// has ended; false, without running it, when the capabilities could not be dropped.
[[nodiscard]] bool run_without_capabilities(const std::function<void()>& work);

} // namespace quillora::testing
