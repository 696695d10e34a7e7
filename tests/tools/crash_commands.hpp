#pragma once

#include "tests/support/crash_sweep.hpp"

#include <map>
#include <string>
#include <vector>

namespace quillora {

// The table of the crash-point sweep: every command that writes, each with its fixture.
std::vector<testing::CrashCommand> crash_commands();

// What a kill leaves today, until the mends on their way land: per command (its name in the
// table), the checks some of its points fail and why. A point failing any other check fails the
// sweep; a check listed here that no point fails any more is reported, to be taken off.
std::map<std::string, std::vector<testing::KnownFailure>> known_failures();

} // namespace quillora
