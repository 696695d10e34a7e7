#pragma once

// A backend of libgit2's object database wrapped by the history's object store
// (object_store.hpp): what its loose and pack parts share.

#include "platform/fs/file_status.hpp"

#include <git2/sys/odb_backend.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quillora::object_backend {

// A backend of libgit2's own wrapped: the calls that open a file by name are let through only
// once the file is looked at. `parent` comes first, so that libgit2's pointer is this object's.
struct GuardedBackend {
    git_odb_backend parent;
    git_odb_backend* inner = nullptr;
    std::filesystem::path objects; // as libgit2 reaches it
    std::filesystem::path shown;   // as texts name it
    // Loose objects only: the objects folder's identity, and the backend of the staging folder
    // writes go through while a step stages objects there (object_staging.hpp).
    std::optional<FileIdentity> identity;
    bool fsync = false;
    std::mutex staging_lock; // the threads of one step write at once
    git_odb_backend* staging = nullptr;
    std::filesystem::path staging_folder;

    static GuardedBackend* of(git_odb_backend* backend) {
        return reinterpret_cast<GuardedBackend*>(backend);
    }
    // The wrapped backend (told of the database once this one is added to it).
    git_odb_backend* wrapped() { return inner; }
};

// Makes a wrapper of `inner`, which it then owns; `free_guarded` frees both.
GuardedBackend* make_guarded(git_odb_backend* inner, const std::filesystem::path& objects,
                             const std::filesystem::path& shown);
void free_guarded(git_odb_backend* backend);

// The last refusal on this thread, for callers that take a failed read for a missing object.
std::optional<std::string>& last_refusal();
// Fails the libgit2 call under way with `text`.
int refuse(const std::string& text);
// "<shown> is not a regular file".
std::string not_regular(const std::filesystem::path& shown);

// Calls passed to the wrapped backend as they are: none opens a file by its name.
int passed_exists(git_odb_backend* backend, const git_oid* id);
int passed_exists_prefix(git_oid* found, git_odb_backend* backend, const git_oid* prefix,
                         size_t length);
int passed_freshen(git_odb_backend* backend, const git_oid* id);

} // namespace quillora::object_backend
