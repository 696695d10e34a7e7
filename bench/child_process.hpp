#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillora::bench {

// Runs a program (found on PATH) with standard input from `input` and its output thrown away,
// in `folder` when one is given; returns the CPU time (user + system) the child used, in
// milliseconds. On a loaded machine this compares two programs more fairly than wall time.
// Throws when the child fails.
double run_process(std::vector<std::string> arguments,
                   const std::filesystem::path& input = "/dev/null",
                   const std::filesystem::path& folder = {});

// The CPU time (user + system) the running process `pid` has used so far, in seconds, from /proc:
// a driver that stays up between requests is measured this way.
double process_cpu_seconds(pid_t pid);

} // namespace quillora::bench
