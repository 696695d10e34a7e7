/*
 * Wraps libgit2's pack backend so that a pack folder holding a non-regular file under a name
 * libgit2 opens is refused before libgit2 lists it. guarded_packs checks the folder, makes the
 * inner backend and fills the wrapper's function table. A call from libgit2 then lands in a pack_
 * function here, which finds the wrapper with GuardedBackend::of and passes the call to the inner
 * backend. Refresh and foreach check the folder first; the reads and writes go straight through.
 */
#include "core/history/storage/object_packs.hpp"

#include "core/history/storage/git_support.hpp"
#include "platform/fs/folder.hpp"

#include <git2.h>

#include <string_view>

namespace quillora::object_backend {

namespace fs = std::filesystem;

namespace {

// Whether libgit2 opens the pack folder's entry `name` by its name.
bool read_by_name(std::string_view name) {
    // By these names "pack-1.idx" must be a regular file, while a link called "pack-1.keep" is let
    // through.
    return name.ends_with(".idx") || name.ends_with(".pack") || name == "multi-pack-index";
}

// Refuses an entry of the pack folder libgit2 would open that is not a regular file (a link
// included). A missing pack folder has nothing to refuse.
Status check_pack_folder(const fs::path& objects, const fs::path& shown) {
    auto info = file_info_if_present(objects / "pack", Links::NoFollow);
    if (!info || !*info || (*info)->type != EntryType::Folder)
        return {};
    auto folder = Folder::open(objects / "pack", Links::NoFollow);
    if (!folder)
        return {};
    for (;;) {
        auto entry = folder->next();
        if (!entry || !*entry)
            return {};
        // The first such entry ends the walk. The error names it under `shown`, while the folder
        // is looked at under `objects`.
        if ((*entry)->type != EntryType::File && read_by_name((*entry)->name_view()))
            return failure(not_regular(shown / "pack" / (*entry)->name));
    }
}

int pack_refresh(git_odb_backend* backend) {
    auto* self = GuardedBackend::of(backend);
    if (auto checked = check_pack_folder(self->objects, self->shown); !checked)
        return refuse(checked.error());
    // Not reached after a refusal, so the inner backend keeps the set of packs it had. It is
    // handed wrapped(), not `backend`: libgit2's pack functions cast the backend they get to their
    // own struct.
    return self->inner->refresh(self->wrapped());
}

// libgit2's listing of a pack backend's objects looks at the pack folder again first.
int pack_foreach(git_odb_backend* backend, git_odb_foreach_cb callback, void* payload) {
    auto* self = GuardedBackend::of(backend);
    if (auto checked = check_pack_folder(self->objects, self->shown); !checked)
        return refuse(checked.error());
    return self->inner->foreach (self->wrapped(), callback, payload);
}

int pack_read(void** data, size_t* size, git_object_t* type, git_odb_backend* backend,
              const git_oid* id) {
    auto* self = GuardedBackend::of(backend);
    return self->inner->read(data, size, type, self->wrapped(), id);
}

int pack_read_prefix(git_oid* found, void** data, size_t* size, git_object_t* type,
                     git_odb_backend* backend, const git_oid* prefix, size_t length) {
    auto* self = GuardedBackend::of(backend);
    return self->inner->read_prefix(found, data, size, type, self->wrapped(), prefix, length);
}

int pack_read_header(size_t* size, git_object_t* type, git_odb_backend* backend,
                     const git_oid* id) {
    auto* self = GuardedBackend::of(backend);
    return self->inner->read_header(size, type, self->wrapped(), id);
}

int pack_writepack(git_odb_writepack** out, git_odb_backend* backend, git_odb* odb,
                   git_indexer_progress_cb progress, void* payload) {
    auto* self = GuardedBackend::of(backend);
    // `odb` goes on unchanged; only the backend argument is swapped for the inner one.
    return self->inner->writepack(out, self->wrapped(), odb, progress, payload);
}

int pack_writemidx(git_odb_backend* backend) {
    auto* self = GuardedBackend::of(backend);
    return self->inner->writemidx(self->wrapped());
}

} // namespace

Result<GuardedBackend*> guarded_packs(const fs::path& objects, const fs::path& shown) {
    TRY(check_pack_folder(objects, shown));
    git_odb_backend* inner = nullptr;
    // On failure nothing has been wrapped yet, so the error text is all there is to return.
    if (int code = git_odb_backend_pack(&inner, objects.c_str()); code < 0)
        return failure(git_error_text(code));
    auto* self = make_guarded(inner, objects, shown);
    auto& vtable = self->parent;
    // A slot the inner backend leaves null stays null here too. libgit2 tests a slot before
    // calling it, so filling one regardless would announce an operation whose wrapper then calls a
    // null pointer.
    vtable.read = inner->read ? pack_read : nullptr;
    vtable.read_prefix = inner->read_prefix ? pack_read_prefix : nullptr;
    vtable.read_header = inner->read_header ? pack_read_header : nullptr;
    vtable.exists = inner->exists ? passed_exists : nullptr;
    vtable.exists_prefix = inner->exists_prefix ? passed_exists_prefix : nullptr;
    vtable.refresh = inner->refresh ? pack_refresh : nullptr;
    vtable.foreach = inner->foreach ? pack_foreach : nullptr;
    vtable.writepack = inner->writepack ? pack_writepack : nullptr;
    vtable.writemidx = inner->writemidx ? pack_writemidx : nullptr;
    vtable.freshen = inner->freshen ? passed_freshen : nullptr;
    return self;
}

} // namespace quillora::object_backend
