#include "core/environment/venv_intent.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/backend/state_store.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

namespace {

std::string identity_key(const FileIdentity& folder) {
    return std::to_string(folder.device) + ":" + std::to_string(folder.inode);
}

// "venv-making-<sha1 of the project folder's device and inode>.json" in the data folder: the
// record follows the folder wherever it is moved.
Result<std::filesystem::path> record_path(const Backend& backend, const FileIdentity& project) {
    auto data = TRY(data_folder(backend));
    return data / ("venv-making-" + sha1_hex(identity_key(project)) + ".json");
}

// "venv-making-<sha1 of the root's path>.json": where earlier versions kept the record, keyed by
// the project's path.
Result<std::filesystem::path> path_keyed_record_path(const Backend& backend,
                                                     const std::filesystem::path& project_root) {
    auto data = TRY(data_folder(backend));
    return data / ("venv-making-" + sha1_hex(project_root.string()) + ".json");
}

std::optional<Json> read_record(const std::filesystem::path& path) {
    auto bytes = read_file_no_follow(path);
    if (!bytes)
        return std::nullopt;
    auto record = parse_stored_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
        path.native());
    if (!record || !record->is_object())
        return std::nullopt;
    return std::move(*record);
}

// Whether `record` has exactly the members `names`.
bool has_exactly(const Json& record, std::initializer_list<const char*> names) {
    if (record.size() != names.size())
        return false;
    for (const char* name : names)
        if (!record.contains(name))
            return false;
    return true;
}

// The record an earlier version wrote for `project_root` at its path-keyed name: exactly its
// members, naming that very path; nothing else at that name is taken for one.
std::optional<Json> path_keyed_record(const Backend& backend,
                                      const std::filesystem::path& project_root) {
    auto path = path_keyed_record_path(backend, project_root);
    if (!path)
        return std::nullopt;
    auto record = read_record(*path);
    if (!record || !has_exactly(*record, {"root", "device", "inode", "created"}) ||
        (*record)["root"] != lossy_path_text(project_root))
        return std::nullopt;
    return record;
}

// What a record says of the environment folder made.
std::optional<VenvMaking> made_in(const Json& record) {
    const auto& device = record["device"];
    const auto& inode = record["inode"];
    if (device.is_null() && inode.is_null())
        return VenvMaking{};
    if (!device.is_number_unsigned() || !inode.is_number_unsigned())
        return std::nullopt;
    VenvMaking made{FileIdentity{device.get<std::uint64_t>(), inode.get<std::uint64_t>()}, {}};
    const auto& created = record.value("created", Json());
    if (created.is_array() && created.size() == 2 && created[0].is_number_integer() &&
        created[1].is_number_integer()) {
        made.created = timespec{};
        made.created->tv_sec = created[0].get<std::int64_t>();
        made.created->tv_nsec = created[1].get<long>();
    }
    return made;
}

std::function<void(VenvStep)>& step_hook() {
    static std::function<void(VenvStep)> hook;
    return hook;
}

} // namespace

Status record_venv_making(const Backend& backend, const FileIdentity& project,
                          const std::filesystem::path& project_root, const VenvMaking& made) {
    auto path = TRY(record_path(backend, project));
    Json record{{"root", lossy_path_text(project_root)},
                {"project_device", project.device},
                {"project_inode", project.inode},
                {"device", nullptr},
                {"inode", nullptr},
                {"created", nullptr}};
    if (made.folder) {
        record["device"] = made.folder->device;
        record["inode"] = made.folder->inode;
    }
    if (made.created)
        record["created"] = Json::array({made.created->tv_sec, made.created->tv_nsec});
    return write_json_store(path, record);
}

std::optional<VenvMaking> venv_being_made(const Backend& backend, const FileIdentity& project,
                                          const std::filesystem::path& project_root) {
    if (auto path = record_path(backend, project)) {
        if (auto record = read_record(*path)) {
            if (record->value("project_device", Json()) != project.device ||
                record->value("project_inode", Json()) != project.inode)
                return std::nullopt;
            return made_in(*record);
        }
    }
    if (auto record = path_keyed_record(backend, project_root))
        return made_in(*record);
    return std::nullopt;
}

void forget_venv_making(const Backend& backend, const FileIdentity& project,
                        const std::filesystem::path& project_root) {
    if (auto path = record_path(backend, project))
        (void)remove_file(*path);
    // An earlier version's record of this path, only when it reads exactly as one.
    if (path_keyed_record(backend, project_root))
        if (auto path = path_keyed_record_path(backend, project_root))
            (void)remove_file(*path);
}

Result<FileLock> hold_venv_setup(const Backend& backend, const FileIdentity& project) {
    auto data = TRY(data_folder(backend));
    auto path = data / ("venv-setup-" + sha1_hex(identity_key(project)) + ".lock");
    // Made once and kept: a lock file removed while another set-up waits on it would let a
    // third take a new file of that name at the same time.
    TRY(open_file(path, OpenOptions{Access::Read, Creation::CreateOrOpen, Links::NoFollow,
                                    Blocking::NoWait, 0600}));
    if (auto free = TRY(FileLock::try_acquire(path)))
        return std::move(*free);
    reached_venv_step(VenvStep::Waiting);
    auto held = TRY(FileLock::acquire_or_cancel(path, backend.subscribe_shutdown()));
    if (!held)
        return failure(k_shutting_down);
    return std::move(*held);
}

void set_venv_step_hook(std::function<void(VenvStep)> hook) {
    step_hook() = std::move(hook);
}

void reached_venv_step(VenvStep step) {
    if (auto& hook = step_hook())
        hook(step);
}

} // namespace quillora
