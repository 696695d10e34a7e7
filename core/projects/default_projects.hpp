#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/json_store.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillora {

// A LaTeX project found in one of the application's folders under Documents.
struct DefaultProject {
    std::string path; // as built from the home folder, not canonicalised
    std::string name;
    std::uint64_t last_modified = 0; // milliseconds since 1970 of the latest activity
    bool has_main_tex = false;
};

// Looks into "Documents/Quillora", "Documents/codex-orvel" and "Documents/Codex-Orvel" under
// the home folder (each canonical folder once) for visible subfolders holding a LaTeX source,
// newest activity first (stable). Missing folders give nothing; a candidate that cannot be
// canonicalised fails with the system's text, one that cannot be listed with
// "Failed to read default project directory: <text>". Everything below is best effort. Reads
// only; takes no lock.
[[nodiscard]] Result<std::vector<DefaultProject>> discover_default_projects(const Backend& backend);

// The reply form: an array of {path, name, last_modified, has_main_tex}.
OrderedJson default_projects_reply(const std::vector<DefaultProject>& projects);

} // namespace quillora
