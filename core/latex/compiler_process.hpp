#pragma once

#include "core/backend/shutdown_check.hpp"
#include "platform/process/child_process.hpp"
#include "platform/result.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/watch.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// Every byte a tool wrote on its two output streams and how it ended.
using CompilerOutput = ChildOutput;

// A TeX run that writes a file (its log, usually) past k_max_tool_output_file is stopped.
inline constexpr std::uint64_t k_max_tool_output_file = std::uint64_t{256} << 20;
inline constexpr const char* k_output_too_large_message =
    "Compilation stopped: the log passed 256 MiB. Check the document for an endless loop.";
inline constexpr const char* k_preview_timeout_message =
    "Preview compilation timed out (60 seconds)";
inline constexpr const char* k_compile_timeout_message = "Compilation timed out (10 minutes)";

// The bounds of every tool run of one build: one deadline for all runs, the shutdown signal (each
// run takes its own copy of the subscription), the text a run past the deadline fails with, and
// the wording of a failed start.
struct ToolRunLimits {
    enum class StartWording {
        CannotStart,    // "Cannot start <program>: <error>" (preview builds, export, probes)
        FailedToLaunch, // "Failed to launch <program>: <error>" (compile_latex)
    };
    std::chrono::steady_clock::time_point deadline;
    WatchReceiver<bool> shutdown;
    std::string timeout_message;
    StartWording start_wording;
};

// Runs one tool under `limits` with standard input from the null device, both streams captured
// and PATH set by tex_path_env for `program`. Fails with "Missing compiler argument" for an empty
// `args`, "Backend is shutting down" when the signal is set before or during the run, the
// limits' time-out text at the deadline, the start wording for a failed start, or the system's
// text when waiting or reading fails. A time-out or shutdown kills the tool's whole process group
// before returning. A non-zero exit is a successful run. Blocking; any thread.
[[nodiscard]] Result<CompilerOutput> run_tex_tool(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& working_dir,
                                                  const ToolRunLimits& limits);

// The runner of preview builds, the optimised export and version probes: run_tex_tool with the
// "Cannot start" wording and the fixed text "Preview compilation timed out (60 seconds)", whatever
// the deadline. Blocking; any thread.
[[nodiscard]] Result<CompilerOutput>
run_compiler_process(std::chrono::steady_clock::time_point deadline,
                     const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir, WatchReceiver<bool> shutdown);

// Blocks until the signal's current value is true or it changes (or its sender goes).
void wait_for_shutdown(WatchReceiver<bool>& shutdown);

// Waits for `lock` unless the shutdown signal changes (or goes) first, which fails with
// "Backend is shutting down". The current value is not read: callers read it just before.
[[nodiscard]] Result<AsyncMutex<>::Guard>
select_build_or_shutdown(AsyncMutex<>& lock, const WatchReceiver<bool>& shutdown);

} // namespace quillora
