#pragma once

#include "platform/result.hpp"

#include <string>
#include <vector>

namespace quillora {

// Where a detached child's standard output and error go.
enum class DetachedOutput {
    Inherit, // the caller's
    Null,    // the null device (a caller whose standard output is a protocol channel)
};

// Starts `program` with `arguments` (never through a shell) in a session of its own, standard
// input from /dev/null and standard output and error as `output` says, and does not wait for it: a
// background thread reaps it when it ends. A program without "/" is looked up on PATH, never in
// the current folder. Fails with the system's error text when the program cannot be started
// ("No such file or directory (os error 2)" when the search finds nothing). Any thread.
[[nodiscard]] Status start_detached(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    DetachedOutput output = DetachedOutput::Inherit);

} // namespace quillora
