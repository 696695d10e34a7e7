/*
 * Reads, filters and writes the list of chat sessions that is kept as one JSON array in the data
 * folder. load_sessions checks each record while turning it into a Session, and sessions_to_json
 * is the reverse step, shared by the direct write, the staged write and the answer to
 * codex_sessions. The functions here take no sessions lock themselves, so a caller that loads,
 * changes and stores the list must hold it across all three steps.
 */
#include "core/agent/sessions.hpp"

#include "core/backend/state_store.hpp"

#include "core/backend/counted_read.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/json_release.hpp"
#include "platform/json/stored_record.hpp"

namespace quillora {

Result<std::vector<Session>> load_sessions(const Backend& backend, RoomWait wait) {
    auto folder = TRY(data_folder(backend));
    auto path = folder / "sessions.json";
    std::error_code error;
    // Only a file known to be missing counts as an empty list. When the test itself fails, `error`
    // is set and the read below goes ahead, so that the trouble is reported and not mistaken for
    // "no sessions".
    if (!std::filesystem::exists(path, error) && !error)
        return std::vector<Session>{};
    // The text, then its value, are counted in the process's memory account while they are
    // held, so that sessions read at once wait for room rather than pass the whole. A member
    // given twice, at any depth, makes the file unreadable.
    auto counted = TRY(read_counted_json(path, k_sessions_record_bytes, DuplicateKeys::Refuse,
                                         backend.shutdown_check(), wait));
    Json& value = counted.value;
    return decode_stored_record(path.native(), [&]() -> Result<std::vector<Session>> {
        ReleaseOnExit release(value);
        if (!value.is_array())
            return failure("invalid type: expected a sequence of sessions");
        std::vector<Session> sessions;
        for (const auto& entry : value) {
            if (!entry.is_object())
                return failure("invalid type: expected a session record");
            Session session;
            // Pairs each key with the field it fills. One missing or non-string member fails the
            // whole load, not just its record; a shortened list, once stored again, would lose
            // sessions for good.
            for (auto [key, field] :
                 {std::pair{"projectId", &session.project_id}, std::pair{"id", &session.id},
                  std::pair{"title", &session.title}}) {
                auto found = entry.find(key);
                if (found == entry.end())
                    return failure(std::string("missing field `") + key + "`");
                if (!found->is_string())
                    return failure(std::string("invalid type: expected a string for `") + key +
                                   "`");
                *field = found->get<std::string>();
            }
            sessions.push_back(std::move(session));
        }
        return sessions;
    });
}

Result<OrderedJson> codex_sessions(const Backend& backend, std::string_view project_id) {
    auto operation = TRY(begin_project_operation(backend, project_id));
    // Tells an unknown project, which is a failure, from a known one without sessions, which gives
    // an empty array.
    TRY(find_project(backend, project_id));
    // No lock is held here: the read may wait for room.
    auto sessions = TRY(load_sessions(backend, RoomWait::Wait));
    std::vector<Session> kept;
    for (auto& session : sessions)
        if (session.project_id == project_id)
            kept.push_back(std::move(session));
    return sessions_to_json(kept);
}

Status store_sessions(const Backend& backend, const std::vector<Session>& sessions) {
    auto folder = TRY(data_folder(backend));
    return write_json_store(folder / "sessions.json", sessions_to_json(sessions));
}

// Shares its path and its form with store_sessions, so load_sessions reads either result alike.
Status stage_sessions(const Backend& backend, const std::vector<Session>& sessions,
                      RecordBatch& batch) {
    auto folder = TRY(data_folder(backend));
    return stage_json_record(batch, folder / "sessions.json", sessions_to_json(sessions));
}

OrderedJson sessions_to_json(const std::vector<Session>& sessions) {
    // Starts as an array so that an empty list is stored as [] and not as null, which
    // load_sessions would refuse.
    OrderedJson list = OrderedJson::array();
    for (const auto& session : sessions) {
        OrderedJson record;
        record["projectId"] = session.project_id;
        record["id"] = session.id;
        record["title"] = session.title;
        list.push_back(std::move(record));
    }
    return list;
}

} // namespace quillora
