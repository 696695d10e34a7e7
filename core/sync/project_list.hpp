#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"
#include "platform/runtime/counted_growth.hpp"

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
// The projects collected are counted in `collected` as they are taken (collected_project_bytes
// each), so that the caller keeps them counted while it holds them: a list that would pass the
// process's whole, or not fit beside what else is counted, ends at once with an invalid
// response naming it (CountedGrowth's refusals of the "web project list").
[[nodiscard]] SyncResult<std::vector<QuilloraProject>> list_projects(std::string_view server_url,
                                                                     std::string_view api_key,
                                                                     const ShutdownCheck& shutdown,
                                                                     CountedGrowth& collected);
// The same, counted until it returns.
[[nodiscard]] SyncResult<std::vector<QuilloraProject>>
list_projects(std::string_view server_url, std::string_view api_key,
              const ShutdownCheck& shutdown = {});

// What a collected project holds in memory: its record, its texts and the id kept to drop a
// repeated one.
[[nodiscard]] std::size_t collected_project_bytes(const QuilloraProject& project);

// The name CountedGrowth gives the collected projects in its refusals.
inline constexpr const char* k_collected_projects_name = "web project list";

} // namespace quillora::sync
