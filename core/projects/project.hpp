#pragma once

#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// One registered project: a stable id (UUID v4, hyphenated lower case), its folder in canonical
// form, and its display name.
struct Project {
    std::string id;
    std::filesystem::path root;
    std::string name;
};

// The reply form {id, root, name}, in that order; fails with "path contains invalid UTF-8
// characters" when the root is not valid UTF-8.
[[nodiscard]] Result<OrderedJson> project_reply(const Project& project);

// The stored form of a registry, in registration order, keys in field order.
OrderedJson projects_store(const std::vector<Project>& projects);

// Reads the registry's JSON text, the file `file_name`: an array of objects each carrying the
// string keys id, root and name (other keys ignored). Fails with the reader's message; a registry
// too large to hold, or whose allocation fails, with a message naming `file_name`.
[[nodiscard]] Result<std::vector<Project>> parse_projects_store(std::string_view text,
                                                                std::string_view file_name);
// The same from the registry's value, already read (it is released once decoded).
[[nodiscard]] Result<std::vector<Project>> decode_projects_store(Json& value,
                                                                 std::string_view file_name);

} // namespace quillora
