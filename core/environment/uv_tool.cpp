/*
 * Locates a uv program and probes it by running it with "--version". The status check starts from
 * the locator's text, turns a bare name into a path, then runs that path under a deadline and a
 * shutdown subscription. A uv that is missing or does not answer properly is a successful result
 * with installed false; the check itself fails only when no operation can be opened.
 */
#include "core/environment/uv_tool.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/latex/synctex_syntax.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cstdlib>

namespace quillora {

namespace {

constexpr std::chrono::seconds k_uv_version_time_limit{10};

} // namespace

std::string find_uv_executable(const Backend& backend) {
    if (auto found = find_executable("uv"))
        return lossy_path_text(*found);
    std::vector<std::filesystem::path> candidates{backend->home / ".local" / "bin" / "uv",
                                                  backend->home / ".cargo" / "bin" / "uv"};
    if (auto bin_home = environment_variable("XDG_BIN_HOME"))
        candidates.push_back(std::filesystem::path(*bin_home) / "uv");
    // Existence alone decides, so an entry that cannot run still wins over later candidates;
    // check_uv_status then reports it as not installed.
    for (const auto& candidate : candidates)
        if (entry_exists(candidate))
            return lossy_path_text(candidate);
    return "uv";
}

Result<OrderedJson> check_uv_status(const Backend& backend) {
    OperationGuard operation = TRY(begin_operation(backend, StartUpRecovery::NotNeeded));
    // Filled in first so that each early return below carries all three members.
    OrderedJson status;
    status["installed"] = false;
    status["binary_path"] = nullptr;
    status["version"] = nullptr;

    std::string program = find_uv_executable(backend);
    std::filesystem::path executable = program;
    if (program.find('/') == std::string::npos) {
        // The bare name: the system search never looks in the current folder either.
        auto found = find_executable(program);
        if (!found)
            return status;
        executable = *found;
    }
    auto shutdown = backend.subscribe_shutdown();
    ChildRun run = run_child(ChildSpec{executable, {"--version"}, {}, {}},
                             std::chrono::steady_clock::now() + k_uv_version_time_limit, &shutdown);
    // Timeout, shutdown, a failed start and a nonzero exit code all end here, without telling the
    // caller which.
    if (run.end != ChildRun::End::Finished || run.output.status.kind != ChildStatus::Kind::Exited ||
        run.output.status.value != 0)
        return status;
    status["installed"] = true;
    // The locator's text, not `executable`: a bare "uv" stays "uv" here even though a full path
    // was run.
    status["binary_path"] = program;
    status["version"] = std::string(synctex::trim(lossy_utf8(run.output.stdout_bytes)));
    return status;
}

} // namespace quillora
