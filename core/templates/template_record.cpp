/*
 * Keeps one record in the data folder for each project being made from a template, and settles
 * what an interrupted creation left. A record is read back only if its staging folder has the
 * expected name and lies beside its destination. Settling goes in a fixed order: the staging
 * folder is removed, the destination is registered if it is the recorded folder, and the record is
 * dropped last. A failure before that last step leaves the record in place, so a later pass can
 * try again.
 */
#include "core/templates/template_record.hpp"

#include "core/backend/data_records.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/uuid.hpp"

#include <algorithm>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_staging_prefix = ".quillora-template-";
constexpr std::string_view k_record_prefix = "template-project-";

// The uuid becomes part of a file name, so it must pass the UUID check before a path is made from
// it.
Result<fs::path> record_path(const Backend& backend, const std::string& uuid) {
    if (!is_uuid_v4_text(uuid))
        return failure("Invalid template record");
    return data_record_path(backend, k_record_prefix, uuid);
}

std::optional<TemplateRecord> read_record(const fs::path& path, const std::string& uuid) {
    auto json = read_data_record(path, {"staging", "destination", "template", "revision"});
    if (!json)
        return std::nullopt;
    TemplateRecord record{uuid,
                          (*json)["staging"].get<std::string>(),
                          (*json)["destination"].get<std::string>(),
                          (*json)["template"].get<std::string>(),
                          (*json)["revision"].get<std::string>(),
                          std::nullopt};
    // Only a staging folder of the exact shape, named by this record, is ever removed.
    if (record.staging.filename().native() != template_staging_name(uuid) ||
        record.staging.parent_path() != record.destination.parent_path())
        return std::nullopt;
    // A missing or malformed identity does not reject the record. It reads as one without
    // identity, for which settling removes the staging folder but registers nothing.
    auto identity = json->find("identity");
    if (identity != json->end() && identity->is_array() && identity->size() == 2 &&
        (*identity)[0].is_number_unsigned() && (*identity)[1].is_number_unsigned())
        record.identity =
            FileIdentity{(*identity)[0].get<std::uint64_t>(), (*identity)[1].get<std::uint64_t>()};
    return record;
}

// The records in the data folder that read; an unreadable one is left as it is.
std::vector<TemplateRecord> stored_records(const Backend& backend) {
    std::vector<TemplateRecord> records;
    auto data = data_folder(backend);
    if (!data)
        return records;
    for (const auto& uuid : data_record_ids(*data, k_record_prefix, is_uuid_v4_text)) {
        auto path = record_path(backend, uuid);
        if (!path)
            continue;
        if (auto record = read_record(*path, uuid))
            records.push_back(std::move(*record));
    }
    return records;
}

// Done means that no staging folder of this record is left to remove; Kept means that the record
// must stay for another try.
enum class Settled { Done, Kept };

// Removes the record's staging folder when no running creation holds it.
Settled remove_staging(const TemplateRecord& record) {
    // Links are not followed, so a link at the staging name is seen as a link and not as the
    // folder it points to.
    auto info = file_info_if_present(record.staging, Links::NoFollow);
    if (!info)
        return Settled::Kept;
    if (!*info)
        return Settled::Done;
    if ((*info)->type != EntryType::Folder)
        return Settled::Done; // not ours: left as it is
    // Tries once without waiting. The lock is held until this function returns, so it covers the
    // removal below.
    auto locked = FileLock::try_acquire(record.staging);
    if (!locked || !*locked)
        return Settled::Kept; // in use by a running creation
    auto parent = Folder::open(record.staging.parent_path());
    if (!parent)
        return Settled::Kept;
    // The folder is removed by name within its opened parent, together with the identity read
    // above, which ties the removal to the folder that was examined.
    auto name = record.staging.filename().native();
    if (!remove_tree_in(*parent, name, (*info)->identity()))
        return Settled::Kept;
    return Settled::Done;
}

} // namespace

std::string template_staging_name(const std::string& uuid) {
    return std::string(k_staging_prefix) + uuid;
}

// The prefix is tested first, which also keeps the substr within range; everything after it must
// be the UUID, with nothing added.
bool is_template_staging_name(std::string_view name) {
    return name.starts_with(k_staging_prefix) &&
           is_uuid_v4_text(name.substr(k_staging_prefix.size()));
}

Status write_template_record(const Backend& backend, const TemplateRecord& record) {
    auto path = TRY(record_path(backend, record.uuid));
    OrderedJson json;
    json["staging"] = record.staging.native();
    json["destination"] = record.destination.native();
    json["template"] = record.template_id;
    json["revision"] = record.revision;
    // Stored as [device, inode], the order in which read_record rebuilds it.
    if (record.identity)
        json["identity"] = OrderedJson::array({record.identity->device, record.identity->inode});
    return write_json_store(path, json);
}

void remove_template_record(const Backend& backend, const std::string& uuid) {
    if (auto path = record_path(backend, uuid))
        (void)remove_file(*path);
}

std::vector<fs::path> template_record_destinations(const Backend& backend) {
    std::vector<fs::path> destinations;
    // Several records can name one destination; the first one met sets its place in the answer.
    for (auto& record : stored_records(backend))
        if (std::find(destinations.begin(), destinations.end(), record.destination) ==
            destinations.end())
            destinations.push_back(std::move(record.destination));
    return destinations;
}

std::vector<SettledTemplateProject>
settle_template_records(const Backend& backend, const std::optional<fs::path>& destination) {
    std::vector<SettledTemplateProject> settled;
    for (auto& record : stored_records(backend)) {
        // Paths are compared as written, without resolving links, so the caller must pass the
        // destination in the form that was recorded.
        if (destination && record.destination != *destination)
            continue;
        // While a running creation holds the staging folder its record is still needed, so the
        // destination is not even looked at.
        if (remove_staging(record) == Settled::Kept)
            continue;
        if (record.identity) {
            auto placed = file_info_if_present(record.destination, Links::NoFollow);
            if (!placed)
                continue;
            // The identity tells the folder that was moved here from another one that has since
            // taken the same name. If nothing is there, or something else is, there is nothing to
            // register and the record is dropped below.
            if (*placed && (*placed)->type == EntryType::Folder &&
                (*placed)->identity() == *record.identity) {
                auto project = register_made_project(backend, record.destination, *record.identity);
                // When registration fails the record stays, as it is what lets a later pass
                // recognise the folder.
                if (!project)
                    continue;
                settled.push_back({std::move(*project), record.template_id, record.revision});
            }
        }
        remove_template_record(backend, record.uuid);
    }
    return settled;
}

} // namespace quillora
