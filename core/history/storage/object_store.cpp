#include "core/history/storage/object_store.hpp"

#include "core/history/storage/object_packs.hpp"
#include "core/history/storage/object_staging.hpp"

#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

namespace {

namespace fs = std::filesystem;
using namespace object_backend;

// libgit2's priorities and depth for its own backends: packs are asked first.
constexpr int k_loose_priority = 1;
constexpr int k_packed_priority = 2;
constexpr int k_alternates_max_depth = 5;

// 0 when the loose file of `id` is a regular file or missing (the wrapped backend then reports
// it), else the refusal.
int check_loose(GuardedBackend* self, const git_oid* id) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, id);
    std::string_view text(hex);
    auto fan_out = std::string(text.substr(0, 2));
    auto name = std::string(text.substr(2));
    auto folder = file_info_if_present(self->objects / fan_out, Links::NoFollow);
    if (!folder || !*folder)
        return 0;
    if ((*folder)->type != EntryType::Folder)
        return refuse((self->shown / fan_out).string() + " is not a folder");
    auto file = file_info_if_present(self->objects / fan_out / name, Links::NoFollow);
    if (!file || !*file || (*file)->type == EntryType::File)
        return 0;
    return refuse(not_regular(self->shown / fan_out / name));
}

int loose_read(void** data, size_t* size, git_object_t* type, git_odb_backend* backend,
               const git_oid* id) {
    auto* self = GuardedBackend::of(backend);
    if (int code = check_loose(self, id))
        return code;
    return self->inner->read(data, size, type, self->wrapped(), id);
}

int loose_read_header(size_t* size, git_object_t* type, git_odb_backend* backend,
                      const git_oid* id) {
    auto* self = GuardedBackend::of(backend);
    if (int code = check_loose(self, id))
        return code;
    return self->inner->read_header(size, type, self->wrapped(), id);
}

int loose_read_prefix(git_oid* found, void** data, size_t* size, git_object_t* type,
                      git_odb_backend* backend, const git_oid* prefix, size_t length) {
    auto* self = GuardedBackend::of(backend);
    git_oid id = *prefix;
    // The whole id is found by listing the fan-out folder, which opens no object file.
    if (length < GIT_OID_HEXSZ) {
        if (int code = self->inner->exists_prefix(&id, self->wrapped(), prefix, length); code < 0)
            return code;
    }
    if (int code = check_loose(self, &id))
        return code;
    if (int code = self->inner->read(data, size, type, self->wrapped(), &id); code < 0)
        return code;
    git_oid_cpy(found, &id);
    return 0;
}

int loose_readstream(git_odb_stream** stream, size_t* size, git_object_t* type,
                     git_odb_backend* backend, const git_oid* id) {
    auto* self = GuardedBackend::of(backend);
    if (int code = check_loose(self, id))
        return code;
    return self->inner->readstream(stream, size, type, self->wrapped(), id);
}

// The backend loose objects are written through: the step's staging folder's while one stages
// objects in this folder, else libgit2's own for the folder. Null on failure, the error set.
git_odb_backend* writer_of(GuardedBackend* self, bool& staged) {
    staged = false;
    if (!self->identity)
        return self->wrapped();
    auto folder = object_staging_folder(*self->identity, self->objects);
    if (!folder) {
        refuse(folder.error());
        return nullptr;
    }
    if (!*folder)
        return self->wrapped();
    std::lock_guard held(self->staging_lock);
    if (!self->staging || self->staging_folder != **folder) {
        if (self->staging)
            self->staging->free(self->staging);
        self->staging = nullptr;
        if (git_odb_backend_loose(&self->staging, (*folder)->c_str(), -1, self->fsync ? 1 : 0, 0,
                                  0) < 0)
            return nullptr;
        self->staging_folder = **folder;
    }
    self->staging->odb = self->parent.odb;
    staged = true;
    return self->staging;
}

// Moves the object `id` made in the staging folder to its place in the objects folder (whatever
// stands there is the same object, by its name). The staging fan-out folder it came from stays,
// empty or not: another thread of the step may have just made it (or found it) for its own object
// and be about to move that object in; the staging folder goes whole when the step's staging ends
// (end_object_staging), after every writer of the step has ended.
int place_staged(GuardedBackend* self, const git_oid* id) {
    fs::path staging_name;
    {
        std::lock_guard held(self->staging_lock);
        staging_name = self->staging_folder.filename();
    }
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, id);
    std::string text(hex);
    auto fan_out = text.substr(0, 2);
    auto objects = Folder::open(self->objects, Links::Follow);
    if (!objects)
        return refuse(self->shown.string() + ": " + objects.error());
    if (auto made = objects->create_folder(fan_out.c_str()); !made)
        return refuse((self->shown / fan_out).string() + ": " + made.error());
    auto target = objects->open_folder_if_real(fan_out.c_str());
    if (!target || !*target)
        return refuse((self->shown / fan_out).string() + " is not a folder");
    auto staged = objects->open_folder_if_real(staging_name.c_str());
    if (!staged || !*staged)
        return refuse((self->shown / staging_name).string() + " is not a folder");
    auto from = (*staged)->open_folder_if_real(fan_out.c_str());
    if (!from || !*from)
        return refuse((self->shown / staging_name / fan_out).string() + " is not a folder");
    auto name = text.substr(2);
    if (auto moved = (*from)->rename(name.c_str(), **target, name.c_str(), Replace::Existing);
        !moved)
        return refuse((self->shown / fan_out / name).string() + ": " + moved.error());
    return 0;
}

int loose_write(git_odb_backend* backend, const git_oid* id, const void* data, size_t size,
                git_object_t type) {
    auto* self = GuardedBackend::of(backend);
    bool staged = false;
    auto* writer = writer_of(self, staged);
    if (!writer)
        return GIT_ERROR;
    if (int code = writer->write(writer, id, data, size, type); code < 0 || !staged)
        return code;
    return place_staged(self, id);
}

// A stream of the staging folder's backend, whose object is moved to its place once written.
struct StagedStream {
    git_odb_stream parent;
    git_odb_stream* inner = nullptr;
    GuardedBackend* owner = nullptr;
};

int staged_stream_write(git_odb_stream* stream, const char* data, size_t size) {
    auto* self = reinterpret_cast<StagedStream*>(stream);
    return self->inner->write(self->inner, data, size);
}

int staged_stream_finalize(git_odb_stream* stream, const git_oid* id) {
    auto* self = reinterpret_cast<StagedStream*>(stream);
    if (int code = self->inner->finalize_write(self->inner, id); code < 0)
        return code;
    return place_staged(self->owner, id);
}

void staged_stream_free(git_odb_stream* stream) {
    auto* self = reinterpret_cast<StagedStream*>(stream);
    self->inner->free(self->inner);
    delete self;
}

int loose_writestream(git_odb_stream** stream, git_odb_backend* backend, git_object_size_t size,
                      git_object_t type) {
    auto* self = GuardedBackend::of(backend);
    bool staged = false;
    auto* writer = writer_of(self, staged);
    if (!writer)
        return GIT_ERROR;
    if (!staged)
        return writer->writestream(stream, writer, size, type);
    git_odb_stream* inner = nullptr;
    if (int code = writer->writestream(&inner, writer, size, type); code < 0)
        return code;
    auto* wrapped = new StagedStream{};
    wrapped->parent = *inner;
    wrapped->parent.backend = backend;
    wrapped->parent.write = staged_stream_write;
    wrapped->parent.finalize_write = staged_stream_finalize;
    wrapped->parent.free = staged_stream_free;
    wrapped->inner = inner;
    wrapped->owner = self;
    *stream = &wrapped->parent;
    return 0;
}

int loose_foreach(git_odb_backend* backend, git_odb_foreach_cb callback, void* payload) {
    auto* self = GuardedBackend::of(backend);
    return self->inner->foreach (self->wrapped(), callback, payload);
}

// The loose objects of `objects`.
Result<GuardedBackend*> guarded_loose(const fs::path& objects, const fs::path& shown, bool fsync) {
    git_odb_backend* inner = nullptr;
    if (int code = git_odb_backend_loose(&inner, objects.c_str(), -1, fsync ? 1 : 0, 0, 0);
        code < 0)
        return failure(git_error_text(code));
    auto* self = make_guarded(inner, objects, shown);
    if (auto info = file_info(objects, Links::Follow))
        self->identity = info->identity();
    self->fsync = fsync;
    auto& vtable = self->parent;
    vtable.read = inner->read ? loose_read : nullptr;
    vtable.read_prefix = inner->read_prefix && inner->exists_prefix ? loose_read_prefix : nullptr;
    vtable.read_header = inner->read_header ? loose_read_header : nullptr;
    vtable.readstream = inner->readstream ? loose_readstream : nullptr;
    vtable.write = inner->write ? loose_write : nullptr;
    vtable.writestream = inner->writestream ? loose_writestream : nullptr;
    vtable.exists = inner->exists ? passed_exists : nullptr;
    vtable.exists_prefix = inner->exists_prefix ? passed_exists_prefix : nullptr;
    vtable.freshen = inner->freshen ? passed_freshen : nullptr;
    vtable.foreach = inner->foreach ? loose_foreach : nullptr;
    return self;
}

enum class Role { Own, Alternate };

// Adds `backend` to `odb`, which then owns it; freed here when it cannot be added.
Status add_backend(git_odb* odb, GuardedBackend* backend, int priority, Role role) {
    int code = role == Role::Own ? git_odb_add_backend(odb, &backend->parent, priority)
                                 : git_odb_add_alternate(odb, &backend->parent, priority);
    if (code < 0) {
        auto text = git_error_text(code);
        free_guarded(&backend->parent);
        return failure(text);
    }
    // libgit2 tells only the backend it is given; a stream the wrapped one makes reaches the
    // database through the wrapped one.
    backend->inner->odb = odb;
    return {};
}

// The object stores the regular file "info/alternates" of `objects` names, as (path to reach,
// path to show) pairs; none when there is no such file.
Result<std::vector<std::pair<fs::path, fs::path>>> alternates_of(const fs::path& objects,
                                                                 const fs::path& shown) {
    std::vector<std::pair<fs::path, fs::path>> stores;
    auto path = objects / "info" / "alternates";
    auto info = file_info_if_present(path, Links::NoFollow);
    if (!info || !*info)
        return stores;
    auto refused = not_regular(shown / "info" / "alternates");
    if ((*info)->type != EntryType::File)
        return failure(refused);
    auto file = open_regular_file(path, Links::NoFollow);
    if (!file) {
        if (!file_info_if_present(path, Links::NoFollow).value_or(std::nullopt))
            return stores; // gone meanwhile
        if (file.error().find(" bytes, the bound of ") != std::string::npos)
            return failure(shown.string() + "/info/alternates: " + file.error());
        return failure(refused);
    }
    std::string text;
    if (auto read = file->read_to_end(text); !read)
        return failure(shown.string() + "/info/alternates: " + read.error());
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        fs::path named(line);
        if (named.is_absolute())
            stores.emplace_back(named, named);
        else
            stores.emplace_back(objects / named, (shown / named).lexically_normal());
    }
    return stores;
}

// Adds the guarded backends of the store `objects`, then those of the stores its alternates
// name, each store once (by its folder's identity).
Status add_store(git_odb* odb, const fs::path& objects, const fs::path& shown, Role role, int depth,
                 bool fsync, std::vector<FileIdentity>& added) {
    auto info = file_info_if_present(objects, Links::Follow);
    if (!info || !*info || (*info)->type != EntryType::Folder) {
        // An alternate store that is not there is passed over, as libgit2 passes it over.
        if (role == Role::Alternate)
            return {};
        return failure("Failed to load object database in '" + shown.string() + "'");
    }
    for (const auto& identity : added)
        if (identity == (*info)->identity())
            return {};
    added.push_back((*info)->identity());
    TRY(add_backend(odb, TRY(guarded_loose(objects, shown, fsync)), k_loose_priority, role));
    TRY(add_backend(odb, TRY(guarded_packs(objects, shown)), k_packed_priority, role));
    if (depth > k_alternates_max_depth)
        return {};
    for (const auto& [reached, named] : TRY(alternates_of(objects, shown)))
        TRY(add_store(odb, reached, named, Role::Alternate, depth + 1, fsync, added));
    return {};
}

bool fsync_object_files(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0) {
        git_error_clear();
        return false;
    }
    ConfigHandle config(raw);
    int value = 0;
    if (git_config_get_bool(&value, config.get(), "core.fsyncobjectfiles") != 0) {
        git_error_clear();
        return false;
    }
    return value != 0;
}

// Reads HEAD's commit and its tree (nothing when HEAD names no commit): a step's first reads,
// which many callers take, failing, for a history without a commit. A refused file there fails
// here with its text; any other failure is left to the step.
Status read_head_objects(git_repository* repo) {
    last_refusal().reset();
    git_oid id{};
    if (git_reference_name_to_id(&id, repo, "HEAD") != 0) {
        git_error_clear();
        return {};
    }
    git_commit* commit = nullptr;
    git_tree* tree = nullptr;
    if (git_commit_lookup(&commit, repo, &id) == 0) {
        CommitHandle owned(commit);
        if (git_commit_tree(&tree, commit) == 0)
            git_tree_free(tree);
    }
    if (auto refused = std::exchange(last_refusal(), std::nullopt))
        return failure(*refused);
    git_error_clear();
    return {};
}

} // namespace

Result<OdbHandle> open_object_store(const fs::path& objects, const fs::path& shown, bool fsync) {
    ensure_git_initialized();
    auto odb = TRY(git_make<OdbHandle>([](git_odb** out) { return git_odb_new(out); }));
    std::vector<FileIdentity> added;
    TRY(add_store(odb.get(), objects, shown.empty() ? objects : shown, Role::Own, 0, fsync, added));
    return odb;
}

Status guard_repository_objects(git_repository* repo, const fs::path& objects,
                                const fs::path& shown) {
    const char* common = git_repository_commondir(repo);
    fs::path own = fs::path(common ? common : git_repository_path(repo)) / "objects";
    own = own.lexically_normal();
    auto odb = TRY(open_object_store(objects.empty() ? own : objects, shown.empty() ? own : shown,
                                     fsync_object_files(repo)));
    if (int code = git_repository_set_odb(repo, odb.get()); code < 0)
        return failure(git_error_text(code));
    return read_head_objects(repo);
}

} // namespace quillora
