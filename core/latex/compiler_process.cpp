/*
 * Runs one TeX tool as a child process and translates the way it ended into either its captured
 * output or a failure text. run_compiler_process is run_tex_tool with the preview's timeout
 * message and start wording filled in. The remaining functions tie waiting, for a signal or for a
 * build lock, to the same shutdown flag.
 */
#include "core/latex/compiler_process.hpp"

#include "core/latex/tex_tools.hpp"

namespace quillora {

Result<CompilerOutput> run_tex_tool(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir,
                                    const ToolRunLimits& limits) {
    if (args.empty())
        return failure("Missing compiler argument");
    ChildSpec spec{
        program, args, working_dir, {{"PATH", tex_path_env(program)}}, k_max_tool_output_file};
    // `limits` is const and run_child takes a pointer to a receiver it may modify, hence the copy.
    auto shutdown = limits.shutdown; // a subscription of this run's own
    auto run = run_child(spec, limits.deadline, &shutdown);
    switch (run.end) {
    // Finished says nothing about success: a non-zero exit or a signal is still returned as
    // output, and the caller must look at its status. Only an oversized output file becomes a
    // failure here.
    case ChildRun::End::Finished:
        if (run.output.status.kind == ChildStatus::Kind::FileTooLarge)
            return failure(k_output_too_large_message);
        return std::move(run.output);
    case ChildRun::End::StartFailed:
        if (limits.start_wording == ToolRunLimits::StartWording::FailedToLaunch)
            return failure("Failed to launch " + program.string() + ": " + run.error);
        return failure("Cannot start " + program.string() + ": " + run.error);
    case ChildRun::End::TimedOut:
        return failure(limits.timeout_message);
    case ChildRun::End::Cancelled:
        return failure(k_shutting_down);
    case ChildRun::End::Failed:
        return failure(run.error);
    }
    // Reached only if `end` holds none of the values listed above.
    return failure(run.error);
}

Result<CompilerOutput> run_compiler_process(std::chrono::steady_clock::time_point deadline,
                                            const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& working_dir,
                                            WatchReceiver<bool> shutdown) {
    ToolRunLimits limits{deadline, std::move(shutdown), k_preview_timeout_message,
                         ToolRunLimits::StartWording::CannotStart};
    return run_tex_tool(program, args, working_dir, limits);
}

void wait_for_shutdown(WatchReceiver<bool>& shutdown) {
    // The flag is tested first because a signal raised before the call may bring no further change
    // to wake the wait.
    if (ShutdownCheck(shutdown).raised())
        return;
    (void)shutdown.wait_for_change();
}

// The lock is held for as long as the returned guard lives; a wait that ends without a guard is
// reported as the shutdown.
Result<AsyncMutex<>::Guard> select_build_or_shutdown(AsyncMutex<>& lock,
                                                     const WatchReceiver<bool>& shutdown) {
    auto guard = lock.lock_or_cancel(shutdown);
    if (!guard)
        return failure(k_shutting_down);
    return std::move(*guard);
}

} // namespace quillora
