/*
 * Builds the project that the proposal benchmarks work on, and the tools to change and time it. A
 * Fixture clears its folder, opens a backend there, writes and commits the files with git, then
 * registers the project and prepares its history; its destructor deletes the folder. Programs
 * started through run_process add their CPU time to g_child_cpu_ms, so a caller measures its own
 * share as the difference of two readings.
 */
#include "bench/proposal_bench_fixture.hpp"

#include "bench/child_process.hpp"
#include "core/history/history_repository.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "shell/host_messages.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace quillora::proposal_bench {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// File 37 becomes chapter17/file0037.tex, so 1,000 files spread evenly, 50 to each of 20 folders.
std::string tex_path(int i) {
    return fmt::format("chapter{:02}/file{:04}.tex", i % 20, i);
}

void write_project(const fs::path& root) {
    for (int i = 0; i < k_files; ++i) {
        std::string text = fmt::format("\\section{{Part {}}}\n", i);
        for (int line = 0; line < 20; ++line)
            text += fmt::format("Sentence {} of file {} with some words in it.\n", line, i);
        write_file(root / tex_path(i), text);
    }
    // The fixed seed gives the same figures on every run; random bytes leave git's compression
    // nothing to gain.
    std::mt19937 random(7);
    for (int i = 0; i < k_figures; ++i) {
        std::string bytes(1 << 20, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        write_file(root / fmt::format("figures/figure{}.bin", i), bytes);
    }
}

// Replaces what precedes the first newline and keeps the rest. The text must contain a newline:
// without one, find returns npos and substr throws std::out_of_range.
std::string proposal_edit(const std::string& text, int round) {
    return fmt::format("\\section{{Round {}}}", round) + text.substr(text.find('\n'));
}
std::string project_edit(const std::string& text, int round) {
    return text + fmt::format("Added by the user in round {}.\n", round);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool write_flushed(const fs::path& path, std::string_view text, bool flush) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    // write may take only part of the text, so each pass resumes at `at`; a result of zero or less
    // ends the loop as a failure. Empty text leaves an empty file.
    for (std::size_t at = 0; ok && at < text.size();) {
        auto written = ::write(fd, text.data() + at, text.size() - at);
        ok = written > 0;
        at += ok ? static_cast<std::size_t>(written) : 0;
    }
    ok = ok && (!flush || ::fsync(fd) == 0);
    // close stands first so that the descriptor is released even after a failed write.
    return ::close(fd) == 0 && ok;
}

bool run_process(std::vector<std::string> arguments, const fs::path& input) {
    // Going through env sets these variables for the child alone, not for the benchmark's own
    // process.
    arguments.insert(arguments.begin(),
                     {"env", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=Bench",
                      "GIT_AUTHOR_EMAIL=bench@example.com", "GIT_COMMITTER_NAME=Bench",
                      "GIT_COMMITTER_EMAIL=bench@example.com"});
    try {
        g_child_cpu_ms += quillora::bench::run_process(std::move(arguments), input);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool git(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", folder.string()});
    return run_process(std::move(args));
}

bool time_request(testing::DriverSession& driver, const std::string& project_id,
                  const std::string& operation, const Json& args, double& seconds, double& cpu,
                  std::string& error) {
    double cpu_before = quillora::bench::process_cpu_seconds(driver.pid());
    auto start = Clock::now();
    auto answer =
        driver.request("project_service",
                       Json{{"projectId", project_id}, {"operation", operation}, {"args", args}},
                       std::chrono::minutes(30));
    // Both times are set before the answer is checked, so they are filled in on failure too;
    // `error` is written only then.
    seconds = seconds_since(start);
    cpu = quillora::bench::process_cpu_seconds(driver.pid()) - cpu_before;
    if (!answer) {
        error = "the driver did not answer";
        return false;
    }
    if (answer->contains("error")) {
        error = answer->dump();
        return false;
    }
    return true;
}

// The member order matters: base is set before make_backend uses it, and make_backend empties
// base, so the files can only be written in the body, after it.
Fixture::Fixture(const char* name, const std::function<void(const fs::path&)>& write_files)
    : base(fs::temp_directory_path() / fmt::format("quillora-bench-{}-{}", name, ::getpid())),
      root(base / "project"), backend(make_backend(base)) {
    write_files(root);
    git(root, {"init", "-q", "-b", "main"});
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "first"});
    project_id = register_project(backend, root).value().id;
    if (!prepare_history_repository(root, scan_workspace_files(root).value()))
        throw std::runtime_error("history preparation failed");
}

Fixture::~Fixture() {
    fs::remove_all(base);
}

Backend Fixture::make_backend(const fs::path& base) {
    // A folder left by an earlier process with the same name and process id would otherwise mix
    // into this run.
    fs::remove_all(base);
    auto backend =
        create_backend({base / "data", base / "home", base / "temp"}, std::make_shared<NullSink>(),
                       std::make_shared<ShellHostMessages>());
    if (!backend)
        throw std::runtime_error(backend.error());
    return *backend;
}

// Names the same three folders as make_backend, so the driver process finds the project registered
// here.
std::vector<std::string> Fixture::driver() const {
    return {QUILLORA_DRIVER_PATH,     "--data", (base / "data").string(), "--home",
            (base / "home").string(), "--temp", (base / "temp").string()};
}

} // namespace quillora::proposal_bench
