#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/json_store.hpp"
#include "tests/support/patience.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillora::testing {

// A fresh folder under the system temporary folder (or under `base`), removed with everything in
// it at the end. Throws, saying why, when the temporary folder lies inside a git work tree.
class TempDir {
  public:
    TempDir();
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return m_path / child;
    }

  private:
    std::filesystem::path m_path;
};

// A folder for tests whose files must lie outside /tmp and TMPDIR (the agent's sandbox leaves
// both writable) and outside any git work tree (a project there finds that repository, and its
// history writes its exclusions into it): beside the test build where that holds, else a folder
// named for the build in the user's cache (XDG_CACHE_HOME, or ~/.cache). Throws, saying why, when
// neither place will do.
std::filesystem::path scratch_root();
// The system temporary folder (TMPDIR, else /tmp). Throws, saying why, when it lies inside a git
// work tree: a test project there would find that repository.
std::filesystem::path temporary_root();
// The choice scratch_root() makes for the build whose folder beside it is `beside_build`, with the
// user's cache at `cache_home`; why neither place will do when that is so.
std::expected<std::filesystem::path, std::string>
scratch_root_for(const std::filesystem::path& beside_build,
                 const std::filesystem::path& cache_home);

// Keeps every event it is given, in order. Thread-safe.
class RecordingSink final : public EventSink {
  public:
    void emit(BackendEvent event) override;
    std::vector<BackendEvent> events() const;
    void clear();

  private:
    mutable std::mutex m_mutex;
    std::vector<BackendEvent> m_events;
};

// Waits until the work that create_backend left running in the background (the recovery of
// unfinished work, the sweep of abandoned temporaries) has ended.
void wait_for_start_up(const Backend& backend);

// A backend on folders under `root` (data, home, temp), with a recording sink, once its start-up
// work has ended. It is shut down when the test lets it go, so that no work it started in the
// background (a visual report, a finished acceptance) outlives the test and its folders.
struct TestBackend {
    explicit TestBackend(const std::filesystem::path& root);
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;
    std::shared_ptr<RecordingSink> sink;
    Backend backend;
};

void write_text(const std::filesystem::path& path, const std::string& text);
// Writes `count` small files below `folder`, at most 500 to a subfolder: a tree whose walk or copy
// takes long.
void write_many_files(const std::filesystem::path& folder, int count);
// Writes an executable "#!/bin/sh" script with `script` as its body (folders created).
void write_program(const std::filesystem::path& path, const std::string& script);
std::string read_text(const std::filesystem::path& path);
// The names directly inside `folder`, links included.
std::set<std::string> names_in(const std::filesystem::path& folder);
// Everything below `folder` by relative path, links never followed: "folder", "link to
// <target>", or a file's permission bits and bytes. Equal snapshots mean an untouched tree.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder);
// The entry of `folder` whose name starts with `prefix`; empty when there is none.
std::filesystem::path entry_with_prefix(const std::filesystem::path& folder,
                                        const std::string& prefix);
// Renames `folder` to `aside` and puts a link to `target` in its place, as another program could.
void swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& aside,
                   const std::filesystem::path& target);

// Makes a Unix socket at `path`: bound, then closed, so the entry stays.
void make_socket(const std::filesystem::path& path);

// Writes `text` to `path` (creating its folders) with the execute bits set.
void write_executable(const std::filesystem::path& path, const std::string& text);

// Whether the process `pid` still runs; a zombie counts as ended. A process that was just killed
// is given up to 5 seconds to go.
bool process_alive(int pid);

// Whether SIGTERM and SIGINT are blocked in every thread of the process `pid` (its threads'
// /proc status), none when it cannot be read (the process has gone).
std::optional<bool> stop_signals_blocked_everywhere(int pid);

// A command prefix that runs a program in a mount namespace of its own with a tmpfs of `bytes`
// mounted on `folder` (which must exist). Only root can; `small_tmpfs_unavailable` says why not.
std::vector<std::string> small_tmpfs_wrapper(const std::filesystem::path& folder,
                                             std::uint64_t bytes);
std::optional<std::string> small_tmpfs_unavailable();

// Runs `command` with /bin/sh; its standard output and error together, followed by
// "(exit <status>)" when it fails.
std::string shell_transcript(const std::string& command);

// The failure text of a result; empty for a success.
template <class T> std::string error_text(const std::expected<T, std::string>& result) {
    return result ? std::string() : result.error();
}

// How long a test lets a stopped driver or command take to end: far more than a stop takes on an
// idle machine (2 seconds, measured by bench/stop_bench.cpp) so that a loaded machine keeps it,
// and far less than the work each stopped fixture would take unstopped. Stretched by patience(),
// as every bound a test waits on.
inline const std::chrono::milliseconds k_stop_bound = patient(std::chrono::milliseconds(15000));

// Asks `done` every 20 milliseconds until it holds (true) or `limit`, stretched by patience(),
// has passed (false).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the headless driver with `input` on standard input; returns its standard output lines.
// By default the driver waits at the end of the input for every answer (--wait-for-answers), as a
// batch of long work needs; `EndOfInput::Stops` runs it as a window is closed, stopping what the
// end of input finds still running after a moment.
enum class EndOfInput { WaitsForAnswers, Stops };
struct DriverRun {
    int exit_code = -1;
    std::vector<Json> lines;
    // The same lines with their keys in the order the driver wrote them.
    std::vector<OrderedJson> ordered_lines;
    std::string stderr_text;
};
// `extra_args` are added to the driver's command line (for example its pause flags).
DriverRun run_driver(const std::filesystem::path& root, const std::string& input,
                     const std::vector<std::string>& extra_args = {},
                     EndOfInput end = EndOfInput::WaitsForAnswers);

// The keys of an object in the order they stand in it; empty for any other value.
std::vector<std::string> key_order(const OrderedJson& value);

} // namespace quillora::testing
