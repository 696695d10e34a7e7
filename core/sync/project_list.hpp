#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sync {

// One project on the web service.
struct QuilloraProject {
    std::string id;
    std::string name;
    std::int64_t last_modified = 0;
};

OrderedJson to_json(const QuilloraProject& project);

// A project record of a reply: the three keys required (other keys ignored), `lastModified` an
// integer that fits 64 signed bits. Fails with the reader's cause.
[[nodiscard]] Result<QuilloraProject> parse_project(const Json& value);
// A JSON array of project records.
[[nodiscard]] Result<std::vector<QuilloraProject>> parse_project_array(const Json& value);

// The command quillora_list_projects: every project the key can see, page by page from the
// paged endpoint (repeated ids dropped), or from the unpaged one when the service has no paged
// list. Ends with sync_error_shutting_down when `shutdown` is raised while a page is awaited.
[[nodiscard]] SyncResult<std::vector<QuilloraProject>>
list_projects(std::string_view server_url, std::string_view api_key,
              const ShutdownCheck& shutdown = {});

} // namespace quillora::sync
