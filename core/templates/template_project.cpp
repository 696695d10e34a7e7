#include "core/templates/template_project.hpp"

#include "core/backend/start_up_waits.hpp"
#include "core/projects/registry.hpp"
#include "core/templates/template_record.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/tree_paths.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <vector>

namespace quillora {

namespace {

constexpr const char* k_inside_library_message =
    "Choose a destination outside the template library";

// The path's components for a whole-component comparison: repeated separators and "."
// components do not count.
std::vector<std::string> components_of(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        auto text = part.string();
        if (text.empty() || text == ".")
            continue;
        parts.push_back(std::move(text));
    }
    return parts;
}

// Whether `path` is `base` or lies below it, comparing whole components with case.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& base) {
    auto parts = components_of(path);
    auto base_parts = components_of(base);
    if (base_parts.size() > parts.size())
        return false;
    return std::equal(base_parts.begin(), base_parts.end(), parts.begin());
}

bool has_parent_reference(const std::filesystem::path& path) {
    for (const auto& part : path) {
        if (part == "..")
            return true;
    }
    return false;
}

// The destination's parent; nothing for a bare root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& destination) {
    auto parts = components_of(destination);
    if (parts.size() <= 1)
        return std::nullopt;
    std::filesystem::path parent = parts.front();
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
        parent /= parts[i];
    return parent;
}

// Steps 2 to 9: the destination checks and its parent folders.
Status prepare_destination(const Backend& backend, const std::filesystem::path& destination) {
    auto text = destination.native();
    if (!text.starts_with('/') || has_parent_reference(destination))
        return failure("Destination must be an absolute project path");
    auto library = template_library_root(backend);
    auto canonical_library = TRY(canonical_path(library));
    if (starts_with_path(destination, library))
        return failure(k_inside_library_message);
    auto parent = parent_of(destination);
    if (!parent)
        return failure("Invalid destination");
    std::optional<std::filesystem::path> existing;
    for (auto ancestor = *parent;; ancestor = ancestor.parent_path()) {
        if (exists_following_links(ancestor)) {
            existing = ancestor;
            break;
        }
        if (ancestor == ancestor.parent_path())
            break;
    }
    if (!existing)
        return failure("Invalid destination parent");
    if (starts_with_path(TRY(canonical_path(*existing)), canonical_library))
        return failure(k_inside_library_message);
    TRY(create_folders(*parent));
    if (starts_with_path(TRY(canonical_path(*parent)), canonical_library))
        return failure(k_inside_library_message);
    return {};
}

// The destination's real path: its parent's canonical path and its name (the destination itself
// need not exist). Called once the parent has been made.
Result<std::filesystem::path> real_destination(const std::filesystem::path& destination) {
    auto parent = parent_of(destination);
    if (!parent)
        return failure("Invalid destination");
    return TRY(canonical_path(*parent)) / components_of(destination).back();
}

constexpr const char* k_destination_exists_message =
    "Cannot create project (destination must not exist): ";

// Writes every folder of the template, then every file, through `writer` (the open staging
// folder): nothing is written by path, so a folder of it swapped for a link meanwhile fails the
// write instead of leading it elsewhere.
Status write_template_tree(const ResolvedTemplate& resolved, TreeWriter& writer,
                           const ShutdownCheck& shutdown) {
    for (const auto& key : resolved.folders) {
        TRY(shutdown.status());
        TRY(writer.enter(key));
    }
    for (const auto& [key, bytes] : resolved.files) {
        TRY(shutdown.status());
        auto [folder, name] = split_relative_path(key);
        TRY(writer.enter(folder));
        auto file = TRY(writer.create_file(name));
        TRY(file.write_all(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
        TRY(file.close());
        TRY(writer.check());
    }
    return {};
}

// The staging folder made and held for one creation, in the destination's parent folder as it
// was opened once: the folder is made, filled, moved and removed through that opening, so a
// link or another folder put at the parent's path meanwhile never receives the template.
struct Staging {
    TemplateRecord record;
    std::string name; // in the parent folder
    FileIdentity identity;
    std::optional<FileLock> lock;
};

// Makes the staging folder in `parent` (the destination's parent), recorded in the data folder
// first so that a killed run leaves nothing the next start does not find.
Result<Staging> make_staging(const Backend& backend, const Folder& parent,
                             const std::filesystem::path& destination, std::string_view id,
                             std::string_view revision) {
    auto uuid = new_uuid_v4();
    auto name = template_staging_name(uuid);
    TemplateRecord record{uuid,
                          destination.parent_path() / name,
                          destination,
                          std::string(id),
                          std::string(revision),
                          std::nullopt};
    TRY(write_template_record(backend, record));
    auto created = parent.create_folder(name.c_str());
    if (!created || !*created) {
        remove_template_record(backend, uuid);
        return failure(created ? os_error_text(EEXIST) : created.error());
    }
    // Left to the record when it cannot be looked at: the next start removes it.
    auto made = TRY(parent.info(name.c_str()));
    // Held while the folder is filled and moved: another instance's start-up leaves it alone.
    auto locked = FileLock::try_acquire(parent.handle_path() / name);
    Staging staging{std::move(record), name, made.identity(), std::nullopt};
    if (locked && *locked)
        staging.lock.emplace(std::move(**locked));
    return staging;
}

// Whether the parent folder still stands at its path: the project must take the name the registry
// will hold.
Status check_parent_place(const Folder& parent, const std::filesystem::path& path) {
    auto held = TRY(parent.identity());
    auto there = file_info(path, Links::NoFollow);
    if (!there || there->type != EntryType::Folder || there->identity() != held)
        return failure(path.string() + ": " + TreeWriter::k_moved_text);
    return {};
}

// Fills the staging folder, checks the template again and moves the folder to the destination
// in one rename that replaces nothing.
Status fill_and_place(const Backend& backend, const Folder& parent, Staging& staging,
                      const ResolvedTemplate& resolved, std::string_view id,
                      std::string_view revision, const AfterTemplateCopy& after_copy) {
    auto& record = staging.record;
    auto writer = TRY(TreeWriter::open(parent.handle_path() / staging.name, staging.identity));
    writer.keep_changes_for_flush();
    TRY(write_template_tree(resolved, writer, backend.shutdown_check()));
    if (after_copy)
        after_copy();
    TRY(check_template_revision(backend, id, revision, TemplateContent::Hash));
    TRY(writer.flush());
    TRY(check_parent_place(parent, record.destination.parent_path()));
    // The complete folder's identity, recorded before it takes the destination's name: what a
    // killed run left there is known as this folder and registered by the next start.
    record.identity = staging.identity;
    TRY(write_template_record(backend, record));
    template_step(TemplateStep::Staged);
    auto name = record.destination.filename().string();
    auto placed = parent.rename(staging.name.c_str(), parent, name.c_str(), Replace::Never);
    if (!placed)
        return failure(k_destination_exists_message + placed.error());
    template_step(TemplateStep::Placed);
    // Only the folder filled here becomes the project, never a link or folder another program
    // put at the staging folder's name.
    auto now = TRY(parent.info(name.c_str()));
    if (now.type != EntryType::Folder || now.identity() != staging.identity)
        return failure(record.destination.string() + ": " + TreeWriter::k_moved_text);
    return {};
}

std::function<void(TemplateStep)>& template_hook() {
    static std::function<void(TemplateStep)> hook;
    return hook;
}

} // namespace

void set_template_step_hook(std::function<void(TemplateStep)> hook) {
    template_hook() = std::move(hook);
}

void template_step(TemplateStep step) {
    if (template_hook())
        template_hook()(step);
}

Status write_template_files(const ResolvedTemplate& resolved,
                            const std::filesystem::path& destination,
                            const ShutdownCheck& shutdown) {
    auto writer = TRY(TreeWriter::open(destination));
    return write_template_tree(resolved, writer, shutdown);
}

Result<TemplateProject> create_project_from_template(const Backend& backend, std::string_view id,
                                                     std::string_view revision,
                                                     std::string_view destination,
                                                     const AfterTemplateCopy& after_copy) {
    auto resolved = TRY(check_template_revision(backend, id, revision));
    TRY(prepare_destination(backend, std::filesystem::path{std::string(destination)}));
    // From here the destination is known by its real path, in its record as in the start-up's
    // gate of it.
    auto target = TRY(real_destination(std::filesystem::path{std::string(destination)}));
    TRY(await_template_destination(backend, target.native()));
    // What a killed creation for this destination left is settled first; when it had put the
    // project in place, that project is the answer of a retry of the same template.
    for (auto& earlier : settle_template_records(backend, target)) {
        if (earlier.template_id == id && earlier.revision == revision)
            return TemplateProject{std::move(earlier.project), std::move(resolved.main_file)};
    }
    if (entry_exists(target))
        return failure(k_destination_exists_message + os_error_text(EEXIST));
    // The real parent, opened once; a link put at its path since is refused.
    auto parent = TRY(Folder::open(target.parent_path(), Links::NoFollow));
    auto staging = make_staging(backend, parent, target, id, revision);
    if (!staging)
        return failure(k_destination_exists_message + staging.error());
    auto placed = fill_and_place(backend, parent, *staging, resolved, id, revision, after_copy);
    if (!placed) {
        // Whatever stands at the staging folder's name (or, once moved, the destination's) is
        // removed only when it is the folder made here.
        (void)remove_tree_in(parent, staging->name, staging->identity);
        (void)remove_tree_in(parent, target.filename().string(), staging->identity);
        remove_template_record(backend, staging->record.uuid);
        return failure(placed.error());
    }
    // Registered only while the destination's path still names the folder made here: a parent
    // swapped or moved since the last look never gets another folder registered in its place.
    auto project = register_made_project(backend, target, staging->identity);
    if (!project) {
        (void)remove_tree_in(parent, target.filename().string(), staging->identity);
        remove_template_record(backend, staging->record.uuid);
        return failure(project.error());
    }
    remove_template_record(backend, staging->record.uuid);
    return TemplateProject{std::move(*project), std::move(resolved.main_file)};
}

Result<OrderedJson> template_project_reply(const TemplateProject& created) {
    auto project = TRY(project_reply(created.project));
    OrderedJson reply;
    reply["project"] = std::move(project);
    reply["mainFile"] = created.main_file;
    return reply;
}

} // namespace quillora
