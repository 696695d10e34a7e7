#pragma once

#include "core/history/repo_access.hpp"
#include "platform/fs/cross_process_lock.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// One captured change of the document, kept in `pending` until it is committed.
struct Operation {
    std::string id;
    std::string branch;              // full reference name, or "HEAD" when HEAD was not symbolic
    std::optional<std::string> head; // 40 hex digits, none on an unborn branch
    std::string message;             // without the trailer
    FilePatch patch;
    // Files too large to hold whole, each by the blob its content was written to, as a stream,
    // before the operation was captured (stored as "blobs": path to 40 hex digits, only when there
    // is one). A path is in `patch` or here, never in both.
    StreamedBlobs blobs;
};

// A restore that has begun changing the project's files and has not finished: saved before the
// first file changes, cleared once the restore is recorded or undone.
struct RestoreMarker {
    std::string operation_id;              // the restore's own operation
    std::optional<std::string> checkpoint; // HEAD when the files began to change
    std::string version;                   // the commit being restored
};

// The content of ".codexorvel/history-state.json".
struct HistoryState {
    bool include_prompt = false;
    std::optional<std::string> warning;
    std::vector<Operation> pending;
    std::vector<std::string> completed;     // at most k_completed_limit ids, oldest first
    std::optional<RestoreMarker> restoring; // stored only while a restore runs
};

inline constexpr std::size_t k_completed_limit = 256;

std::filesystem::path history_state_path(const std::filesystem::path& project);

class ProjectHandle;

// Reads the state file of `project` through `opening`, the project folder as the caller opened
// it (a history step's opening, or a command entry's open_project): whether the file is there is
// asked of that opening, never of the project's path. A missing file (or folder) is the default
// state. A link at ".codexorvel" or at the file fails with "<path> is a symbolic link; ...", as
// check_no_links_on_way words it; other read failures give the system's error text, a malformed
// file the JSON reader's message. `project` names the files in messages. Takes no lock.
[[nodiscard]] Result<HistoryState> load_history_state(ProjectHandle& opening,
                                                      const std::filesystem::path& project);

// Writes the state file atomically through `opening`, making ".codexorvel" when needed (never the
// project folder: one that moved away takes the file with it, and the write fails as moved). A
// link at ".codexorvel" or at the file is refused as load_history_state says. Takes no lock:
// callers that read, change and write hold the history lock.
[[nodiscard]] Status save_history_state(ProjectHandle& opening,
                                        const std::filesystem::path& project,
                                        const HistoryState& state);

// The same through the opening of the history step this thread runs on `project`
// (current_repository_place): the project is never opened again for its state. Without a step on
// `project` they fail with "<project>: " + k_no_step_opening.
[[nodiscard]] Result<HistoryState> load_history_state(const std::filesystem::path& project);
[[nodiscard]] Status save_history_state(const std::filesystem::path& project,
                                        const HistoryState& state);

inline constexpr const char* k_no_step_opening =
    "no history step holds the project open for its history state";

// The stored form of a state (exposed for tests and benchmarks) and its reader.
std::string serialize_history_state(const HistoryState& state);
[[nodiscard]] Result<HistoryState> parse_history_state(std::string_view text);

// The lock of one repository's history, taken by every step that reads and changes its state or
// moves its branch: two threads, or two instances of the program, recording into one history take
// turns (the second sees the first one's commit and state). Not re-entrant: code that holds it
// passes its HistoryGuard to the functions below that take one.
using HistoryLock = std::shared_ptr<CrossProcessLock>;
using HistoryGuard = CrossProcessLock::Guard;

// The lock of the project's repository (keyed by its common git folder, or by the project
// folder while no repository opens). Not locked: the caller locks it for its step.
HistoryLock history_lock(const std::filesystem::path& project);

// What ends a wait for a history lock before the lock is taken: the backend's shutdown signal,
// whose coming fails the step with "Backend is shutting down" (a free lock is still taken then).
// None: the wait is not stopped (a caller without a backend).
using HistoryStop = const WatchReceiver<bool>*;

// Whether `stop` has come (none never comes).
[[nodiscard]] bool history_stop_raised(HistoryStop stop);
// Fails with "Backend is shutting down" once `stop` has come: `TRY(check_not_stopped(stop));`
// before each step that a stop may cut short.
[[nodiscard]] Status check_not_stopped(HistoryStop stop);

// Takes the project's history lock for one step: lock_ignoring_poison() of the lock when
// `poison` says so, waiting until `stop`, when given, is set.
enum class HistoryPoison { Refuse, Ignore };
[[nodiscard]] Result<HistoryGuard> lock_history(const std::filesystem::path& project,
                                                HistoryStop stop,
                                                HistoryPoison poison = HistoryPoison::Refuse);

// Stores `text` as the project's history warning, through `opening` (as save_history_state).
// Never fails: a lock that cannot be taken, or a state that cannot be read or written, keeps
// what it had. The first form takes the history lock (poison ignored); the second is for a
// caller that holds it.
void set_history_warning(ProjectHandle& opening, const std::filesystem::path& project,
                         const std::string& text, HistoryStop stop = nullptr);
void set_history_warning(const HistoryGuard& held, ProjectHandle& opening,
                         const std::filesystem::path& project, const std::string& text);

// The same through the opening of the history step this thread runs on `project`; with none, a
// history step of its own begins (HistoryStepBeginning), its place noted when it begins, so a
// project path that is a link now is never followed.
void set_history_warning(const std::filesystem::path& project, const std::string& text,
                         HistoryStop stop = nullptr);
void set_history_warning(const HistoryGuard& held, const std::filesystem::path& project,
                         const std::string& text);

} // namespace quillora
