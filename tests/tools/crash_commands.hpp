#pragma once

#include "tests/support/crash_sweep.hpp"

#include <vector>

namespace quillora {

// The table of the crash-point sweep: every command that writes, each with its fixture.
std::vector<testing::CrashCommand> crash_commands();

} // namespace quillora
