/*
 * Holds what the wrappers of libgit2's object database backends share: setup, release, refusals
 * and plain forwarding. make_guarded installs only the free callback; the others stay as libgit2
 * initialises them until a caller assigns them. Each callback recovers its wrapper from the
 * pointer libgit2 passes.
 */
#include "core/history/storage/guarded_backend.hpp"

#include <git2.h>

namespace quillora::object_backend {

namespace fs = std::filesystem;

// Nothing here clears the text, so a caller must reset it before a read to tell a new refusal from
// an earlier one on the thread.
std::optional<std::string>& last_refusal() {
    thread_local std::optional<std::string> text;
    return text;
}

int refuse(const std::string& text) {
    last_refusal() = text;
    git_error_set_str(GIT_ERROR_ODB, text.c_str());
    return GIT_ERROR;
}

std::string not_regular(const fs::path& shown) {
    return shown.string() + " is not a regular file";
}

void free_guarded(git_odb_backend* backend) {
    auto* self = GuardedBackend::of(backend);
    if (self->inner)
        self->inner->free(self->inner);
    if (self->staging)
        self->staging->free(self->staging);
    delete self;
}

GuardedBackend* make_guarded(git_odb_backend* inner, const fs::path& objects,
                             const fs::path& shown) {
    auto* self = new GuardedBackend;
    // Overwrites the whole of parent, so callbacks are set only afterwards.
    git_odb_init_backend(&self->parent, GIT_ODB_BACKEND_VERSION);
    self->inner = inner;
    self->objects = objects;
    self->shown = shown;
    self->parent.free = free_guarded;
    return self;
}

int passed_exists(git_odb_backend* backend, const git_oid* id) {
    auto* self = GuardedBackend::of(backend);
    // The inner backend must receive its own pointer, as its callback casts it to its own type.
    return self->inner->exists(self->wrapped(), id);
}

int passed_exists_prefix(git_oid* found, git_odb_backend* backend, const git_oid* prefix,
                         size_t length) {
    auto* self = GuardedBackend::of(backend);
    return self->inner->exists_prefix(found, self->wrapped(), prefix, length);
}

int passed_freshen(git_odb_backend* backend, const git_oid* id) {
    auto* self = GuardedBackend::of(backend);
    return self->inner->freshen(self->wrapped(), id);
}

} // namespace quillora::object_backend
