#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/state_store.hpp"
#include "platform/fs/file_lock.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// A start-up replay's claim on a record of the data folder that names a project's unfinished
// work (the record of an undo cut short, an acceptance intent): the record's file held with an
// advisory lock (FileLock) from the reading of the record, under the projects lock, until its
// result is saved under that lock again. The replay lets go of the projects lock in between,
// while it works in the project's folder; the claim keeps the others off the record meanwhile:
// another instance's replay skips it, and the commands of another instance that would act on the
// project's review or history are refused busy (check_no_replay_claim). Claims and probes are
// made under the projects lock (`held`), so that a probe, which takes a free lock for a moment,
// never makes a replay skip its record. Any thread.

// Takes the claim of `record`: nothing when another holder has it (the caller leaves the record
// alone). Fails with the system's text (a record gone meanwhile among them).
[[nodiscard]] Result<std::optional<FileLock>>
claim_replay_record(const ProjectsGuard& held, const std::filesystem::path& record);

// Fails with `busy` while a replay (another instance's, or this one's start-up) holds the claim of
// the project's undo record or of its acceptance intent; passes the UUID parser's message for an
// id that is not a UUID. A missing record is no claim.
[[nodiscard]] Status check_no_replay_claim(const Backend& backend, const ProjectsGuard& held,
                                           const std::string& project_id, std::string_view busy);

} // namespace quillora
