#pragma once

#include "core/history/repo_access.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"
#include "platform/runtime/poison_mutex.hpp"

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

// Reads the state file; a missing file (or folder) is the default state. Other read failures give
// the system's error text, a malformed file the JSON reader's message. Takes no lock.
[[nodiscard]] Result<HistoryState> load_history_state(const std::filesystem::path& project);

// Creates ".codexorvel" when needed and writes the file atomically. Takes no lock: callers that
// read, change and write hold the history lock.
[[nodiscard]] Status save_history_state(const std::filesystem::path& project,
                                        const HistoryState& state);

// The stored form of a state (exposed for tests and benchmarks) and its reader.
std::string serialize_history_state(const HistoryState& state);
[[nodiscard]] Result<HistoryState> parse_history_state(std::string_view text);

// The lock of one repository's history: a mutex within the process, then an advisory lock on the
// repository's folder, so that two instances of the program recording into one history take
// turns (the second sees the first one's commit and state). The advisory lock is best effort: a
// folder that cannot be opened leaves only the mutex. Not re-entrant.
class HistoryMutex {
  public:
    explicit HistoryMutex(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    HistoryMutex(const HistoryMutex&) = delete;
    HistoryMutex& operator=(const HistoryMutex&) = delete;

    struct Guard {
        PoisonMutex<>::Guard local;
        std::optional<FileLock> shared;
    };
    // Fails with the poisoned-lock message, as the mutex does.
    [[nodiscard]] Result<Guard> lock();
    [[nodiscard]] Guard lock_ignoring_poison();

  private:
    PoisonMutex<> m_mutex;
    std::filesystem::path m_folder;
};

using HistoryLock = std::shared_ptr<HistoryMutex>;

// The lock of the project's repository (keyed by its common git folder, or by the project
// folder while no repository opens). Not locked: the caller locks it for its step. The lock is
// not re-entrant.
HistoryLock history_lock(const std::filesystem::path& project);

// Stores `text` as the warning under the history lock (poison ignored). Never fails: a state that
// cannot be read or written keeps what it had.
void set_history_warning(const std::filesystem::path& project, const std::string& text);

} // namespace quillora
