#pragma once

// What the proposal benchmarks share: the small case's project (1,000 files of about 1 KiB and ten
// 1 MB figures) and its edits, plain writes, git and other programs run with their CPU time
// counted, a request of a running driver timed, and a registered project with its history
// prepared.

#include "core/backend/backend.hpp"
#include "tests/support/driver_session.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::proposal_bench {

constexpr int k_files = 1000;
constexpr int k_figures = 10;
constexpr int k_changed = 10;
constexpr int k_merged = 5;

class NullSink final : public EventSink {
  public:
    void emit(BackendEvent) override {}
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

std::string tex_path(int i);

// 1,000 LaTeX files of about 1 KiB and ten 1 MB figures of random bytes.
void write_project(const std::filesystem::path& root);

// The agent's change: the first line of each changed file.
std::string proposal_edit(const std::string& text, int round);
// The user's change: a line at the end.
std::string project_edit(const std::string& text, int round);

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// Writes `text` to a new file and flushes it, with plain calls; false on failure.
bool write_flushed(const std::filesystem::path& path, std::string_view text, bool flush);

// CPU time (user + system) used by the child processes run so far, in milliseconds: on a loaded
// machine it compares the two sides more fairly than wall time.
inline double g_child_cpu_ms = 0;

// Runs a program with standard input from `input`, output thrown away and git's identity and
// system configuration fixed in its environment; false on failure.
bool run_process(std::vector<std::string> arguments,
                 const std::filesystem::path& input = "/dev/null");

bool git(const std::filesystem::path& folder, std::vector<std::string> args);

// One request of a running driver, timed from the line's sending to its answer: the driver's
// start is not part of it. The wall and CPU seconds of the driver; false when no answer came or
// the answer was an error.
bool time_request(testing::DriverSession& driver, const std::string& project_id,
                  const std::string& operation, const Json& args, double& seconds, double& cpu,
                  std::string& error);

// A registered git project with its history prepared, and a backend on its data folder.
struct Fixture {
    std::filesystem::path base;
    std::filesystem::path root;
    Backend backend;
    std::string project_id;

    // The project at a new folder of the temporary folder named after `name`, its files written
    // by `write_files`; throws when it cannot be made.
    explicit Fixture(
        const char* name,
        const std::function<void(const std::filesystem::path&)>& write_files = write_project);
    ~Fixture();

    static Backend make_backend(const std::filesystem::path& base);
    // The driver's command line on the fixture's folders.
    std::vector<std::string> driver() const;
};

} // namespace quillora::proposal_bench
