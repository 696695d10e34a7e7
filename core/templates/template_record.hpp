#pragma once

#include "core/backend/backend.hpp"
#include "core/projects/project.hpp"
#include "platform/fs/file_status.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// A project being made from a template is made aside, in a hidden staging folder beside its
// destination (template_staging_name), and moved to the destination in one rename. This record,
// "template-project-<uuid>.json" in the data folder (the uuid of the staging folder's name), is
// written before the staging folder is made and again, with the staging folder's identity,
// before the move; it is removed once the project is registered. What a killed run left is
// settled from it: a staging folder is removed, and a destination that is the folder this run
// moved there (the same identity) is registered.
struct TemplateRecord {
    std::string uuid;
    std::filesystem::path staging;
    std::filesystem::path destination;
    std::string template_id;
    std::string revision;
    std::optional<FileIdentity> identity; // the staging folder's, once it is complete
};

// ".quillora-template-<uuid>".
std::string template_staging_name(const std::string& uuid);
// Whether `name` has exactly that shape (a version-4 UUID in hyphenated lower case).
bool is_template_staging_name(std::string_view name);

// Writes (or rewrites) the record. Fails with the system's text.
[[nodiscard]] Status write_template_record(const Backend& backend, const TemplateRecord& record);
// Removes the record; failures are ignored.
void remove_template_record(const Backend& backend, const std::string& uuid);

// The destinations that the readable records of the data folder name, each once, read from the
// data folder alone (the start-up closes a gate for each before any command runs).
[[nodiscard]] std::vector<std::filesystem::path>
template_record_destinations(const Backend& backend);

// Settles the records of the data folder (those for `destination` only, when given): a staging
// folder that no running creation holds is removed with everything in it, a destination that is
// the complete folder the record names is registered, and the record is removed once nothing of
// it is left to settle. Answers the projects registered by the records of the template
// `template_id` at `revision` (so that a retry after a killed run answers the project that run
// made). Failures leave the record for a later try.
struct SettledTemplateProject {
    Project project;
    std::string template_id;
    std::string revision;
};
std::vector<SettledTemplateProject>
settle_template_records(const Backend& backend,
                        const std::optional<std::filesystem::path>& destination = std::nullopt);

} // namespace quillora
