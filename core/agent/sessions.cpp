#include "core/agent/sessions.hpp"

#include "core/backend/state_store.hpp"

#include <cerrno>

namespace quillora {

Result<std::vector<Session>> load_sessions(const Backend& backend) {
    auto folder = TRY(data_folder(backend));
    auto path = folder / "sessions.json";
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error)
        return std::vector<Session>{};
    auto text = TRY(read_file_text(path));
    auto value = TRY(parse_json(text));
    if (!value.is_array())
        return failure("invalid type: expected a sequence of sessions");
    std::vector<Session> sessions;
    for (const auto& entry : value) {
        if (!entry.is_object())
            return failure("invalid type: expected a session record");
        Session session;
        for (auto [key, field] :
             {std::pair{"projectId", &session.project_id}, std::pair{"id", &session.id},
              std::pair{"title", &session.title}}) {
            auto found = entry.find(key);
            if (found == entry.end())
                return failure(std::string("missing field `") + key + "`");
            if (!found->is_string())
                return failure(std::string("invalid type: expected a string for `") + key + "`");
            *field = found->get<std::string>();
        }
        sessions.push_back(std::move(session));
    }
    return sessions;
}

OrderedJson sessions_to_json(const std::vector<Session>& sessions) {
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
