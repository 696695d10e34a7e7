#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/counted_read.hpp"
#include "platform/fs/record_batch.hpp"
#include "platform/json/json_store.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// One chat session of a project, as stored in "sessions.json".
struct Session {
    std::string project_id;
    std::string id; // the agent's thread id
    std::string title;
};

// Reads "sessions.json" from the data folder: no file gives an empty list; an unreadable or
// malformed file gives the system's or the JSON reader's message. Its text and then its value
// are counted in the process's memory account while they are read (counted_read.hpp): waiting
// for room with `wait` Wait, which only a caller that holds no lock may ask for; counted at once
// otherwise (the sessions' own lock is held by the writers that read it).
[[nodiscard]] Result<std::vector<Session>> load_sessions(const Backend& backend,
                                                         RoomWait wait = RoomWait::AtOnce);

// The project's sessions in file order, as the stored records: "Unknown project" for an id the
// registry does not hold, load_sessions' message for a damaged file.
[[nodiscard]] Result<OrderedJson> codex_sessions(const Backend& backend,
                                                 std::string_view project_id);

// Rewrites "sessions.json" with the whole list (atomic replacement).
[[nodiscard]] Status store_sessions(const Backend& backend, const std::vector<Session>& sessions);
// The same, staged in `batch` (RecordBatch): replaced when the batch is placed.
[[nodiscard]] Status stage_sessions(const Backend& backend, const std::vector<Session>& sessions,
                                    RecordBatch& batch);

// The stored form of a list of sessions (keys "projectId", "id", "title" in that order).
OrderedJson sessions_to_json(const std::vector<Session>& sessions);

} // namespace quillora
