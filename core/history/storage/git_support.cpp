#include "core/history/storage/git_support.hpp"

#include "platform/fs/folder.hpp"
#include "platform/fs/guarded_opens.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <fmt/format.h>

#include <mutex>

namespace quillora {

namespace {

const char* error_class_name(int klass) {
    static constexpr const char* names[] = {
        "None",       "NoMemory", "Os",       "Invalid",    "Reference", "Zlib",
        "Repository", "Config",   "Regex",    "Odb",        "Index",     "Object",
        "Net",        "Tag",      "Tree",     "Indexer",    "Ssl",       "Submodule",
        "Thread",     "Stash",    "Checkout", "FetchHead",  "Merge",     "Ssh",
        "Filter",     "Revert",   "Callback", "CherryPick", "Describe",  "Rebase",
        "Filesystem", "Patch",    "Worktree", "Sha1",       "Http",      "Internal"};
    if (klass >= 0 && klass < static_cast<int>(std::size(names)))
        return names[klass];
    return "Unknown";
}

const char* error_code_name(int code) {
    switch (code) {
    case GIT_OK:
        return "Ok";
    case GIT_ERROR:
        return "GenericError";
    case GIT_ENOTFOUND:
        return "NotFound";
    case GIT_EEXISTS:
        return "Exists";
    case GIT_EAMBIGUOUS:
        return "Ambiguous";
    case GIT_EBUFS:
        return "BufSize";
    case GIT_EUSER:
        return "User";
    case GIT_EBAREREPO:
        return "BareRepo";
    case GIT_EUNBORNBRANCH:
        return "UnbornBranch";
    case GIT_EUNMERGED:
        return "Unmerged";
    case GIT_ENONFASTFORWARD:
        return "NotFastForward";
    case GIT_EINVALIDSPEC:
        return "InvalidSpec";
    case GIT_ECONFLICT:
        return "Conflict";
    case GIT_ELOCKED:
        return "Locked";
    case GIT_EMODIFIED:
        return "Modified";
    case GIT_EAUTH:
        return "Auth";
    case GIT_ECERTIFICATE:
        return "Certificate";
    case GIT_EAPPLIED:
        return "Applied";
    case GIT_EPEEL:
        return "Peel";
    case GIT_EEOF:
        return "Eof";
    case GIT_EINVALID:
        return "Invalid";
    case GIT_EUNCOMMITTED:
        return "Uncommitted";
    case GIT_EDIRECTORY:
        return "Directory";
    case GIT_EMERGECONFLICT:
        return "MergeConflict";
    case GIT_PASSTHROUGH:
        return "PassThrough";
    case GIT_ITEROVER:
        return "IterOver";
    case GIT_RETRY:
        return "Retry";
    case GIT_EMISMATCH:
        return "HashsumMismatch";
    case GIT_EINDEXDIRTY:
        return "IndexDirty";
    case GIT_EAPPLYFAIL:
        return "ApplyFail";
    default:
        return "Unknown";
    }
}

} // namespace

void ensure_git_initialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // The objects a history commit names are the blobs it has just written and the entries of
        // HEAD's tree: with strict creation libgit2 reads every entry of each rewritten folder
        // back from the object store before it writes the tree (15 ms for the 500 files of ten
        // folders), which refuses only a repository that already lacks an object HEAD names.
        // Without it libgit2 checks no object a tree, commit or ref names: code that writes one
        // from an id read back from a stored record must look the object up itself first.
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
        // libgit2 reads whole every file a configuration includes, whatever its name: each is
        // bounded as a configuration file when it is opened.
        bound_unknown_reads_of_library(reinterpret_cast<const void*>(&git_libgit2_init));
    });
}

std::string git_error_text(int code) {
    const git_error* last = git_error_last();
    // The library is given the handle paths of held folders: its message names the folders.
    std::string text = "unknown libgit2 error";
    if (last && last->message) {
        // A file refused at its opening (a pipe, a device, past its bound) is named as such.
        auto refused = open_refusal_named_in(last->message);
        text = name_held_folders(refused ? *refused : std::string(last->message));
    }
    // Paths and file contents in the library's texts are bytes, not always UTF-8.
    text = lossy_utf8(text);
    if (last && last->klass != GIT_ERROR_NONE)
        text += fmt::format("; class={} ({})", error_class_name(last->klass), last->klass);
    if (code != GIT_ERROR && code != GIT_OK)
        text += fmt::format("; code={} ({})", error_code_name(code), code);
    return text;
}

std::string oid_hex(const git_oid& id) {
    char buffer[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buffer, sizeof buffer, &id);
    return buffer;
}

} // namespace quillora
