#pragma once

#include "platform/fs/file_lock.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sync {

// What a sync command is about to leave in a folder of the user's, recorded in the intents
// folder (in the data folder) before the command makes it and removed once the command has
// finished or undone it, so that the next start settles what a command ended by a kill left.
// The record is one file, "<kind>-<milliseconds>-<uuid>.json", written atomically and locked by
// the command while it runs (so another instance's start never settles a running command's
// work); a second record that the command adds later, once it knows more, is written beside it
// as "<same stem>.more.json". Move-only; one thread.
class SyncIntent {
  public:
    // Writes `record` as a new intent of `kind` in `folder` (made when missing) and locks it.
    // With an empty `folder` nothing is recorded (a command run without a backend). Fails with
    // the system's text.
    [[nodiscard]] static Result<SyncIntent> begin(const std::filesystem::path& folder,
                                                  std::string_view kind, const Json& record);

    // Writes the second record. Fails with the system's text.
    [[nodiscard]] Status add(const Json& record);

    // Removes the records: the work is finished or undone. Failures are ignored (the next start
    // then finds the work settled).
    void end();

    SyncIntent(SyncIntent&&) noexcept = default;
    SyncIntent& operator=(SyncIntent&&) = delete;
    SyncIntent(const SyncIntent&) = delete;
    SyncIntent& operator=(const SyncIntent&) = delete;
    ~SyncIntent() = default;

  private:
    SyncIntent(std::filesystem::path path, std::optional<FileLock> lock)
        : m_path(std::move(path)), m_lock(std::move(lock)) {}
    std::filesystem::path m_path; // empty: nothing recorded
    std::optional<FileLock> m_lock;
};

// The second record's path for the intent file `intent`.
[[nodiscard]] std::filesystem::path more_record_path(const std::filesystem::path& intent);

// Settles one left intent of `kind`: `record` and, when it was written, `more`. Gives false when
// the work could not be settled now and the intent is to be kept for the next start.
using IntentSettler = std::function<bool(const Json& record, const std::optional<Json>& more)>;

// Whether a left intent is one to settle now, from its record (none when it cannot be read).
using IntentChoice = std::function<bool(const std::optional<Json>& record)>;

// Settles the intents of `kind` in `folder` that no running command holds and that were written
// before `started` (this process's start), with `settle`, removing each one settled. An intent
// whose record cannot be read is removed. With `chosen`, only the intents it picks by their
// record (read before the intent is taken, so that two settles that pick apart never take each
// other's). `stop` is asked before each one; failures are ignored.
void settle_left_intents(const std::filesystem::path& folder, std::string_view kind,
                         std::chrono::system_clock::time_point started, const IntentSettler& settle,
                         const std::function<bool()>& stop, const IntentChoice& chosen = {});

// The records of the intents of `kind` in `folder` written before `started`, those that can be
// read; their commands may still run. Reads the data folder alone.
[[nodiscard]] std::vector<Json> left_intent_records(const std::filesystem::path& folder,
                                                    std::string_view kind,
                                                    std::chrono::system_clock::time_point started);

} // namespace quillora::sync
