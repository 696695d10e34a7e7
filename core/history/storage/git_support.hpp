#pragma once

#include "platform/result.hpp"

#include <git2.h>

#include <memory>
#include <string>

namespace quillora {

// Initialises libgit2 once for the process; every history entry point calls it first.
void ensure_git_initialized();

// The text of libgit2's last error for a call that returned `code`: the message, then
// "; class=<Name> (<n>)" when the error has a class, then "; code=<Name> (<n>)" when the code is
// not the generic one. The last error may be missing; the text then names the code alone.
std::string git_error_text(int code);

// Owning handles for libgit2 objects. Not shared between threads.
template <class T, void (*Free)(T*)> struct GitDeleter {
    void operator()(T* object) const {
        if (object)
            Free(object);
    }
};
template <class T, void (*Free)(T*)> using GitHandle = std::unique_ptr<T, GitDeleter<T, Free>>;

using RepoHandle = GitHandle<git_repository, git_repository_free>;
using CommitHandle = GitHandle<git_commit, git_commit_free>;
using TreeHandle = GitHandle<git_tree, git_tree_free>;
using TreeEntryHandle = GitHandle<git_tree_entry, git_tree_entry_free>;
using BlobHandle = GitHandle<git_blob, git_blob_free>;
using IndexHandle = GitHandle<git_index, git_index_free>;
using ReferenceHandle = GitHandle<git_reference, git_reference_free>;
using SignatureHandle = GitHandle<git_signature, git_signature_free>;
using DiffHandle = GitHandle<git_diff, git_diff_free>;
using ConfigHandle = GitHandle<git_config, git_config_free>;
using OdbHandle = GitHandle<git_odb, git_odb_free>;
using ObjectHandle = GitHandle<git_object, git_object_free>;
using RevwalkHandle = GitHandle<git_revwalk, git_revwalk_free>;
using PatchHandle = GitHandle<git_patch, git_patch_free>;

// Calls a libgit2 function with an out-parameter and wraps the result; fails with the git error
// text prefixed by `prefix`.
template <class Handle, class Call>
[[nodiscard]] Result<Handle> git_make(Call&& call, const std::string& prefix = {}) {
    typename Handle::pointer raw = nullptr;
    int code = call(&raw);
    if (code < 0)
        return failure(prefix + git_error_text(code));
    return Handle(raw);
}

// 40 lower-case hexadecimal digits of an object id.
std::string oid_hex(const git_oid& id);

} // namespace quillora
