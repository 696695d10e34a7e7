/*
 * Converts the project registry between its in-memory list and two JSON forms, the reply for one
 * project and the stored array of them all. Reading stored text goes through parse_projects_store
 * to decode_projects_store, which pulls each record's fields out with string_field. The first bad
 * record fails the whole read, so a caller gets the complete list or an error.
 */
#include "core/projects/project.hpp"

#include "platform/json/json_kind.hpp"
#include "platform/json/json_release.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <fmt/format.h>

namespace quillora {

namespace {

// Copies the string out, so the result outlives the JSON value. A key holding null counts as a
// wrong type, not as missing. `index` counts from zero: a third record without a root gives
// "missing field `root` in project record 2".
Result<std::string> string_field(const Json& record, const char* key, std::size_t index) {
    auto found = record.find(key);
    if (found == record.end())
        return failure(fmt::format("missing field `{}` in project record {}", key, index));
    if (!found->is_string())
        return failure(fmt::format("invalid type: {}, expected a string for `{}` in project "
                                   "record {}",
                                   json_kind_text(*found), key, index));
    return found->get<std::string>();
}

} // namespace

Result<OrderedJson> project_reply(const Project& project) {
    // Linux paths can hold bytes that are not UTF-8, which JSON text cannot carry, so such a root
    // is refused before the reply is built.
    if (!is_valid_utf8(project.root.native()))
        return failure("path contains invalid UTF-8 characters");
    OrderedJson reply = OrderedJson::object();
    reply["id"] = project.id;
    reply["root"] = project.root.native();
    reply["name"] = project.name;
    return reply;
}

OrderedJson projects_store(const std::vector<Project>& projects) {
    auto list = OrderedJson::array();
    for (const auto& project : projects) {
        OrderedJson record = OrderedJson::object();
        record["id"] = project.id;
        record["root"] = project.root.native();
        record["name"] = project.name;
        list.push_back(std::move(record));
    }
    return list;
}

Result<std::vector<Project>> parse_projects_store(std::string_view text,
                                                  std::string_view file_name) {
    auto value = TRY(parse_stored_json(text, file_name));
    return decode_projects_store(value, file_name);
}

Result<std::vector<Project>> decode_projects_store(Json& value, std::string_view file_name) {
    return decode_stored_record(file_name, [&]() -> Result<std::vector<Project>> {
        // Declared inside the callback, so the value is released on each way out, failures
        // included. Callers must not use `value` afterwards.
        ReleaseOnExit release(value);
        if (!value.is_array())
            return failure(fmt::format("invalid type: {}, expected a sequence of projects",
                                       json_kind_text(value)));
        std::vector<Project> projects;
        projects.reserve(value.size());
        for (std::size_t index = 0; index < value.size(); ++index) {
            const auto& record = value[index];
            if (!record.is_object())
                return failure(fmt::format("invalid type: {}, expected a project record",
                                           json_kind_text(record)));
            Project project;
            // TRY leaves the callback, not just this iteration, so projects already decoded are
            // dropped with the failure.
            project.id = TRY(string_field(record, "id", index));
            project.root = TRY(string_field(record, "root", index));
            project.name = TRY(string_field(record, "name", index));
            projects.push_back(std::move(project));
        }
        return projects;
    });
}

} // namespace quillora
